#include "shared/src/fileio/file_io.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qf {
namespace {

// Set once openat2 is known to be refused for good: from then on the real
// call fails with ENOSYS without asking the kernel.
std::atomic<bool> openat2_refused{false};

int real_openat2(int dir_fd, const char* path, const struct open_how* how, std::size_t size) {
  if (openat2_refused.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  const int fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, path, how, size));
  // A kernel without the call, or a filter around the process that refuses
  // it, answers the same for every path.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    openat2_refused.store(true, std::memory_order_relaxed);
  }
  return fd;
}

}  // namespace

void stop_asking_for_openat2() { openat2_refused.store(true, std::memory_order_relaxed); }

constinit const FileSystemCalls kRealFileSystemCalls = {
    .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    .close = [](int fd) { return ::close(fd); },
    .read = [](int fd, void* bytes, std::size_t size) { return ::read(fd, bytes, size); },
    .write = [](int fd, const void* bytes, std::size_t size) { return ::write(fd, bytes, size); },
    .fsync = [](int fd) { return ::fsync(fd); },
    .stat = [](const char* path, struct stat* info) { return ::stat(path, info); },
    .fstat = [](int fd, struct stat* info) { return ::fstat(fd, info); },
    .readlinkat = [](int dir_fd, const char* path, char* text,
                     std::size_t size) { return ::readlinkat(dir_fd, path, text, size); },
    // Straight to the kernel: where faccessat2 is missing, the C library
    // would work the answer out from the mode bits alone, ignoring ACLs.
    .faccessat =
        [](int dir_fd, const char* path, int mode, int flags) {
          return static_cast<int>(::syscall(SYS_faccessat2, dir_fd, path, mode, flags));
        },
    .fchown = [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); },
    .fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
    .fallocate = [](int fd, int mode, off_t offset,
                    off_t length) { return ::fallocate(fd, mode, offset, length); },
    .ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); },
    .getrlimit = [](int resource, struct rlimit* limit) { return ::getrlimit(resource, limit); },
    .getrandom = [](void* bytes, std::size_t size,
                    unsigned flags) { return ::getrandom(bytes, size, flags); },
    .started_as_uid = [] { return static_cast<uid_t>(::getauxval(AT_EUID)); },
    .effective_uid = [] { return ::geteuid(); },
    .openat = [](int dir_fd, const char* path, int flags,
                 mode_t mode) { return ::openat(dir_fd, path, flags, mode); },
    .openat2 = real_openat2,
    .fstatat = [](int dir_fd, const char* path, struct stat* info,
                  int flags) { return ::fstatat(dir_fd, path, info, flags); },
    .renameat = [](int from_dir, const char* from, int to_dir,
                   const char* to) { return ::renameat(from_dir, from, to_dir, to); },
    .unlinkat = [](int dir_fd, const char* path,
                   int flags) { return ::unlinkat(dir_fd, path, flags); },
    .linkat = [](int from_dir, const char* from, int to_dir, const char* to,
                 int flags) { return ::linkat(from_dir, from, to_dir, to, flags); },
    .flock = [](int fd, int operation) { return ::flock(fd, operation); },
    .mkdirat = [](int dir_fd, const char* path,
                  mode_t mode) { return ::mkdirat(dir_fd, path, mode); },
};

namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills
// the buffer); overloads take whichever the C library provides.
[[maybe_unused]] std::string strerror_result(const char* text, const char*) { return text; }
[[maybe_unused]] std::string strerror_result(int rc, const char* buffer) {
  return rc == 0 ? std::string(buffer) : std::string("Unknown error");
}

}  // namespace

FileError FileError::from_errno(int error_number) {
  char buffer[256] = {};
  return FileError{error_number,
                   strerror_result(strerror_r(error_number, buffer, sizeof buffer), buffer)};
}

std::string FileError::describe() const {
  if (os_error == 0) return message;
  return message + " (os error " + std::to_string(os_error) + ")";
}

void UniqueFd::reset() {
  if (fd_ >= 0) calls_->close(std::exchange(fd_, -1));
}

std::expected<void, FileError> UniqueFd::close() {
  if (calls_->close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    return std::unexpected(FileError::last());
  }
  return {};
}

void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

UniqueFd open_retrying(const char* path, int flags, mode_t mode, const FileSystemCalls& calls) {
  int fd;
  do {
    fd = calls.open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd, calls);
}

UniqueFd openat_retrying(int dir_fd, const char* path, int flags, mode_t mode,
                         const FileSystemCalls& calls) {
  int fd;
  do {
    fd = calls.openat(dir_fd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd, calls);
}

FileError not_a_regular_file(mode_t mode) {
  if (S_ISDIR(mode)) return FileError::from_errno(EISDIR);
  const char* kind = S_ISFIFO(mode)  ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                                      : "of an unknown type";
  return FileError{0, std::string("not a regular file (") + kind + ")"};
}

namespace {

// Reads `fd` from where it stands to its end into `buffer`; `known_size`
// (what fstat reports) sizes the first read, and a file of more than
// `max_size` bytes is refused: at once when `known_size` is over it, else
// when the reads pass it.
std::expected<void, FileError> read_open_file_into(int fd, std::size_t known_size,
                                                   std::string& buffer, std::size_t max_size,
                                                   const FileSystemCalls& calls);

}  // namespace

std::expected<std::string, FileError> read_whole_file(const std::string& path,
                                                      std::size_t max_size,
                                                      const FileSystemCalls& calls) {
  std::string content;
  if (auto read = read_whole_file_into(path, content, max_size, calls); !read) {
    return std::unexpected(read.error());
  }
  return content;
}

std::expected<void, FileError> read_whole_file_into(const std::string& path,
                                                    std::string& buffer, std::size_t max_size,
                                                    const FileSystemCalls& calls) {
  // O_NONBLOCK changes nothing for a regular file, but keeps a FIFO put in
  // a file's place from stalling the program until something writes; what
  // was opened is then refused unless it is a regular file.
  const UniqueFd fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, calls);
  if (!fd.valid()) return std::unexpected(FileError::last());
  auto read = read_regular_open_file_into(fd.get(), buffer, max_size, calls);
  if (!read) return std::unexpected(read.error());
  return {};
}

std::expected<struct stat, FileError> read_regular_open_file_into(int fd, std::string& buffer,
                                                                  std::size_t max_size,
                                                                  const FileSystemCalls& calls) {
  struct stat info {};
  if (calls.fstat(fd, &info) != 0) return std::unexpected(FileError::last());
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_a_regular_file(info.st_mode));
  auto read = read_open_file_into(fd, static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)),
                                  buffer, max_size, calls);
  if (!read) return std::unexpected(read.error());
  return info;
}

std::expected<void, FileError> read_descriptor_to_end_into(int fd, std::string& buffer,
                                                           std::size_t max_size,
                                                           const FileSystemCalls& calls) {
  return read_open_file_into(fd, 0, buffer, max_size, calls);
}

namespace {

std::expected<void, FileError> read_open_file_into(int fd, std::size_t known_size,
                                                   std::string& buffer, std::size_t max_size,
                                                   const FileSystemCalls& calls) {
  if (known_size > max_size) {
    return std::unexpected(FileError{0, "file of " + std::to_string(known_size) +
                                            " bytes is over the limit of " +
                                            std::to_string(max_size) + " bytes"});
  }
  // One byte beyond the known size lets the end-of-file read land in the
  // same buffer; a file that grows meanwhile makes the buffer grow, up to
  // one byte beyond the limit, which tells a file over it. The buffer is
  // not cleared first (for a large message that would be a pass over
  // memory as long as the read itself): the reads fill it, and the string
  // keeps only what they filled. Memory the buffer holds already is used
  // as it is.
  const std::size_t most = max_size == SIZE_MAX ? SIZE_MAX : max_size + 1;
  std::size_t room = std::min(std::max(known_size + 1, buffer.capacity()), most);
  std::size_t filled = 0;
  bool at_end = false;
  int read_error = 0;
  while (!at_end && read_error == 0 && filled < most) {
    buffer.resize_and_overwrite(room, [&](char* data, std::size_t size) {
      // The string may offer more than was asked for; the limit holds.
      const std::size_t usable = std::min(size, most);
      while (filled < usable) {
        const ssize_t got = calls.read(fd, data + filled, usable - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          read_error = errno;
          break;
        }
        if (got == 0) {
          at_end = true;
          break;
        }
        filled += static_cast<std::size_t>(got);
      }
      return filled;
    });
    room = room > most / 2 ? most : room * 2;
  }
  if (read_error != 0) return std::unexpected(FileError::from_errno(read_error));
  if (!at_end) {
    return std::unexpected(FileError{
        0, "file grew past the limit of " + std::to_string(max_size) + " bytes while it was read"});
  }
  return {};
}

}  // namespace

std::expected<void, FileError> write_all(int fd, std::string_view bytes,
                                         const FileSystemCalls& calls) {
  while (!bytes.empty()) {
    const ssize_t written = calls.write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::last());
    }
    if (written == 0) return std::unexpected(FileError{0, "failed to write whole buffer"});
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace qf
