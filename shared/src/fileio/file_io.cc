#include "shared/src/fileio/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qf {
namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills
// the buffer); overloads take whichever the C library provides.
[[maybe_unused]] std::string strerror_result(const char* text, const char*) { return text; }
[[maybe_unused]] std::string strerror_result(int rc, const char* buffer) {
  return rc == 0 ? std::string(buffer) : std::string("Unknown error");
}

FileError last_os_error() { return FileError::from_errno(errno); }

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
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, FileError> UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_os_error());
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

int open_retrying(const char* path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::expected<std::string, FileError> read_whole_file(const std::string& path) {
  std::string content;
  if (auto read = read_whole_file_into(path, content); !read) {
    return std::unexpected(read.error());
  }
  return content;
}

std::expected<void, FileError> read_whole_file_into(const std::string& path,
                                                    std::string& buffer) {
  // O_NONBLOCK changes nothing for a regular file, but keeps a FIFO put in
  // a queue file's place from stalling the helper until something writes.
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_os_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_os_error());

  // One byte beyond the size stat reports lets the end-of-file read land in
  // the same buffer; a file that grows meanwhile makes the buffer grow. The
  // buffer is not cleared first (for a large message that would be a pass
  // over memory as long as the read itself): the reads fill it, and the
  // string keeps only what they filled. Memory the buffer holds already is
  // used as it is.
  std::size_t room = std::max(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1,
                              buffer.capacity());
  std::size_t filled = 0;
  bool at_end = false;
  int read_error = 0;
  while (!at_end && read_error == 0) {
    buffer.resize_and_overwrite(room, [&](char* data, std::size_t size) {
      while (filled < size) {
        const ssize_t got = ::read(fd.get(), data + filled, size - filled);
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
    room *= 2;
  }
  if (read_error != 0) return std::unexpected(FileError::from_errno(read_error));
  return {};
}

std::expected<void, FileError> write_all(int fd, std::string_view bytes, WriteCall write_call) {
  while (!bytes.empty()) {
    const ssize_t written = write_call(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (written == 0) return std::unexpected(FileError{0, "failed to write whole buffer"});
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace qf
