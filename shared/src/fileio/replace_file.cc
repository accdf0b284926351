#include "shared/src/fileio/replace_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>
#include <utility>

namespace qf {
namespace {

FileError last_os_error() { return FileError::from_errno(errno); }

std::expected<void, FileError> fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  return {};
}

// Writes the buffer, then makes it durable and closes the file, checking
// every step.
std::expected<void, FileError> write_sync_close(UniqueFd& fd, std::string_view content) {
  if (auto written = write_all(fd.get(), content); !written) return written;
  if (auto synced = fsync_retrying(fd.get()); !synced) return synced;
  return fd.close();
}

// Makes sure `size` bytes can be written to the regular file `fd` before
// any of its old content is given up: the process's file size limit is
// checked, and the disk space is reserved without changing the file.
std::expected<void, FileError> reserve_room(int fd, std::size_t size) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size > limit.rlim_cur) {
    return std::unexpected(FileError::from_errno(EFBIG));
  }
  if (size == 0) return {};
  int result;
  do {
    result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  // A file system that cannot reserve space leaves it to the write.
  if (result != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
    return std::unexpected(last_os_error());
  }
  return {};
}

// Rewrites the file where it is; used only where a rename would change
// what the path names. There is no second copy to fall back on, so the
// room for the new content is secured first, then the old content is
// overwritten and the file cut to the new length.
std::expected<void, FileError> write_in_place(const std::string& path, std::string_view content) {
  UniqueFd fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(last_os_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(info.st_mode)) return write_sync_close(fd, content);

  if (auto room = reserve_room(fd.get(), content.size()); !room) return room;
  if (auto written = write_all(fd.get(), content); !written) return written;
  if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) {
    return std::unexpected(last_os_error());
  }
  if (auto synced = fsync_retrying(fd.get()); !synced) return synced;
  return fd.close();
}

// A temporary file being filled; it is removed unless it was committed by
// renaming it over its destination.
class TempFile {
 public:
  TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ~TempFile() {
    if (!committed_) {
      fd_ = UniqueFd();
      ::unlink(path_.c_str());
    }
  }
  // Owns a file on disk; a copy would remove it twice. A moved-from holder
  // removes nothing.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& other) noexcept
      : path_(std::move(other.path_)),
        fd_(std::move(other.fd_)),
        committed_(std::exchange(other.committed_, true)) {}

  UniqueFd& fd() { return fd_; }

  [[nodiscard]] std::expected<void, FileError> rename_over(const std::string& destination) {
    if (::rename(path_.c_str(), destination.c_str()) != 0) return std::unexpected(last_os_error());
    committed_ = true;
    return {};
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool committed_ = false;
};

// Six characters from [A-Za-z0-9]. Collisions only cost a retry, since the
// file is created exclusively; the clock stands in if the kernel's random
// source cannot be read.
std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned long counter = 0;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                        (static_cast<unsigned long>(::getpid()) << 20) ^ (++counter * 0x9E3779B9UL);
    for (unsigned char& byte : bytes) {
      byte = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005UL + 1442695040888963407UL;
      mix ^= mix >> 29;
    }
  }
  std::string suffix;
  for (unsigned char byte : bytes) suffix += kAlphabet[byte % kAlphabet.size()];
  return suffix;
}

struct PathParts {
  std::string folder;
  std::string name;
};

PathParts split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Creates ".{name}-XXXXXX" next to the queue file. The leading dot keeps
// the mail server from taking it for a queue file of its own. A name too
// long to carry the prefix and suffix is shortened.
std::expected<TempFile, FileError> create_temp_file(const PathParts& parts) {
  constexpr int kAttempts = 32;
  constexpr std::size_t kAffixLength = 1 + 1 + 6;  // ".", "-" and the suffix
  const std::string_view name = std::string_view(parts.name).substr(0, NAME_MAX - kAffixLength);
  const std::string prefix =
      (parts.folder == "/" ? "/" : parts.folder + "/") + "." + std::string(name) + "-";
  int error_number = EEXIST;
  for (int attempt = 0; attempt < kAttempts && error_number == EEXIST; ++attempt) {
    std::string temp_path = prefix + random_suffix();
    UniqueFd fd(open_retrying(temp_path.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) return TempFile(std::move(temp_path), std::move(fd));
    error_number = errno;
  }
  return std::unexpected(FileError::from_errno(error_number));
}

std::expected<void, FileError> sync_folder(const std::string& folder) {
  UniqueFd fd(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_os_error());
  // Some file systems cannot sync a directory and say so with EINVAL.
  if (auto synced = fsync_retrying(fd.get()); !synced && synced.error().os_error != EINVAL) {
    return synced;
  }
  return fd.close();
}

}  // namespace

std::expected<void, FileError> replace_file_content(const std::string& path,
                                                    std::string_view content) {
  // A path that cannot be looked at is left to the open to report, or to
  // create the file as it always was.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return write_in_place(path, content);
  // A rename would swap a link for a plain file, split a hard link from its
  // other names, or put a plain file in place of a special one.
  if (!S_ISREG(info.st_mode) || info.st_nlink > 1) return write_in_place(path, content);

  // A rename needs no right to write the file itself; the open tells
  // whether rewriting it is allowed at all, so a file we could not open for
  // writing is not replaced either.
  if (UniqueFd probe(open_retrying(path.c_str(), O_WRONLY | O_CLOEXEC)); !probe.valid()) {
    return std::unexpected(last_os_error());
  }

  const PathParts parts = split_path(path);
  auto temp = create_temp_file(parts);
  if (!temp) {
    // A folder we may not add to, holding a file we may write: the file can
    // still be rewritten, just not replaced.
    const int error_number = temp.error().os_error;
    if (error_number == EACCES || error_number == EPERM) return write_in_place(path, content);
    return std::unexpected(temp.error());
  }

  const int temp_fd = temp->fd().get();
  // Owner first: changing the owner may clear the set-id bits that the
  // mode then puts back. Without the right to give the file away it
  // stays ours, which is no reason to give up.
  [[maybe_unused]] const int chown_result = ::fchown(temp_fd, info.st_uid, info.st_gid);
  if (::fchmod(temp_fd, info.st_mode & 07777) != 0) return std::unexpected(last_os_error());

  if (auto written = write_sync_close(temp->fd(), content); !written) return written;
  if (auto renamed = temp->rename_over(path); !renamed) return renamed;
  return sync_folder(parts.folder);
}

}  // namespace qf
