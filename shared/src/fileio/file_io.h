// The program's one way to the file system: a table of the system calls
// that every file read and write goes through (the real ones by default,
// so that a test can make any single call fail), the owner of an open
// descriptor, an error value that carries the OS error number, whole-file
// reads and complete writes. Safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

struct stat;
struct rlimit;
struct open_how;

namespace qf {

// The system calls the file reads and writes make, each with the signature
// and the errno convention of the call it is named after.
struct FileSystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* bytes, std::size_t size);
  ssize_t (*write)(int fd, const void* bytes, std::size_t size);
  int (*fsync)(int fd);
  int (*stat)(const char* path, struct stat* info);
  int (*fstat)(int fd, struct stat* info);
  ssize_t (*readlinkat)(int dir_fd, const char* path, char* text, std::size_t size);
  // faccessat2(2): with AT_EACCESS it answers as an open would, by the
  // effective IDs; fails with ENOSYS where the kernel lacks it.
  int (*faccessat)(int dir_fd, const char* path, int mode, int flags);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  int (*ftruncate)(int fd, off_t length);
  int (*getrlimit)(int resource, struct rlimit* limit);
  ssize_t (*getrandom)(void* bytes, std::size_t size, unsigned flags);
  // The effective user ID the process was started with. The real one reads
  // it from the auxiliary vector, which costs no system call; it only
  // chooses the cheaper way to a result that is the same either way.
  uid_t (*started_as_uid)();
  // geteuid(2): whose symbolic links are followed besides root's.
  uid_t (*effective_uid)();
  // The calls relative to an open folder, which a walked path goes
  // through, so that a folder swapped after the walk changes nothing.
  int (*openat)(int dir_fd, const char* path, int flags, mode_t mode);
  // openat2(2); fails with ENOSYS where the kernel lacks it (the real one
  // also once it was refused; see stop_asking_for_openat2).
  int (*openat2)(int dir_fd, const char* path, const struct open_how* how, std::size_t size);
  int (*fstatat)(int dir_fd, const char* path, struct stat* info, int flags);
  int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);
  int (*unlinkat)(int dir_fd, const char* path, int flags);
  int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
  int (*flock)(int fd, int operation);
  int (*mkdirat)(int dir_fd, const char* path, mode_t mode);
};

// The real system calls.
extern const FileSystemCalls kRealFileSystemCalls;

// From now on the real openat2 fails with ENOSYS at once, as it does by
// itself after the kernel first refused it with ENOSYS or EPERM. The
// system-call filter refuses openat2, whose arguments it cannot see; the
// path walk then goes one component at a time, and the kernel's log gets no
// line for a refused call with every message.
void stop_asking_for_openat2();

// A failure of a file operation, with what a log message needs.
struct FileError {
  int os_error = 0;     // errno, or 0 when `message` says it all
  std::string message;  // the system's text for os_error, or our own

  // Returns the error for `error_number` with the system's text for it.
  static FileError from_errno(int error_number);
  // Returns the error for the current errno.
  static FileError last() { return from_errno(errno); }

  // "{message} (os error {os_error})" for system errors, else the message.
  std::string describe() const;
};

// An open file descriptor, closed through its calls table when the holder
// goes away.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1, const FileSystemCalls& calls = kRealFileSystemCalls)
      : calls_(&calls), fd_(fd) {}
  ~UniqueFd() { reset(); }
  // Owns the descriptor; a copy would close it twice.
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept
      : calls_(other.calls_), fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      calls_ = other.calls_;
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the descriptor now, ignoring the result.
  void reset();

  // Closes the descriptor now and reports the result, which matters after
  // writes. On Linux the descriptor is gone even when close reports EINTR.
  [[nodiscard]] std::expected<void, FileError> close();

 private:
  const FileSystemCalls* calls_;
  int fd_;
};

// Opens "/dev/null" on each of the descriptors 0, 1 and 2 that is closed,
// so that no file opened later lands there by accident. Call first thing in
// main().
void open_missing_standard_descriptors();

// Opens `path` through `calls`, repeating an open interrupted by a signal.
// On failure the descriptor is not valid and errno tells why.
UniqueFd open_retrying(const char* path, int flags, mode_t mode = 0,
                       const FileSystemCalls& calls = kRealFileSystemCalls);

// The same relative to the open folder `dir_fd` (or AT_FDCWD).
UniqueFd openat_retrying(int dir_fd, const char* path, int flags, mode_t mode = 0,
                         const FileSystemCalls& calls = kRealFileSystemCalls);

// Reads the whole regular file at `path`: one open that waits for no FIFO
// writer, fstat on what was opened, a buffer sized by it (grown if the file
// turns out longer), interrupted reads repeated. Anything but a regular
// file is refused, and so is a file of more than `max_size` bytes, as
// read_regular_open_file_into refuses them.
[[nodiscard]] std::expected<std::string, FileError> read_whole_file(
    const std::string& path, std::size_t max_size,
    const FileSystemCalls& calls = kRealFileSystemCalls);

// The same, reading into `buffer` and keeping the memory it already holds:
// a caller that reads one file after another passes the same buffer, so a
// large file does not pay for fresh pages each time. On success `buffer`
// holds exactly the file; on failure its content is unspecified.
[[nodiscard]] std::expected<void, FileError> read_whole_file_into(
    const std::string& path, std::string& buffer, std::size_t max_size,
    const FileSystemCalls& calls = kRealFileSystemCalls);

// Reads the open file `fd` from where it stands to its end into `buffer`,
// keeping the memory the buffer holds as read_whole_file_into does, and
// returns what fstat said of it. Anything but a regular file is refused
// before a byte is read: the system's words for a folder, else "not a
// regular file (a FIFO)" and the like. A file of more than `max_size`
// bytes is refused with a description naming the limit: at once when
// fstat shows it, else when the reads pass it.
[[nodiscard]] std::expected<struct stat, FileError> read_regular_open_file_into(
    int fd, std::string& buffer, std::size_t max_size,
    const FileSystemCalls& calls = kRealFileSystemCalls);

// Reads `fd`, of any kind (a pipe, say), from where it stands to its end
// into `buffer` with the loop read_regular_open_file_into uses: blocking
// reads, interrupted ones repeated, at most `max_size` bytes (more is a
// failure naming the limit). REQUIRES: the writer of a pipe ends.
[[nodiscard]] std::expected<void, FileError> read_descriptor_to_end_into(
    int fd, std::string& buffer, std::size_t max_size,
    const FileSystemCalls& calls = kRealFileSystemCalls);

// Returns why a file of type `mode`, which is not a regular one, is
// refused: the system's words for a folder, else "not a regular file (a
// FIFO)" and the like.
FileError not_a_regular_file(mode_t mode);

// Writes all of `bytes` to `fd` through `calls.write`: interrupted writes
// are repeated and short writes continued; a write that accepts no byte is
// the failure "failed to write whole buffer".
[[nodiscard]] std::expected<void, FileError> write_all(
    int fd, std::string_view bytes, const FileSystemCalls& calls = kRealFileSystemCalls);

}  // namespace qf
