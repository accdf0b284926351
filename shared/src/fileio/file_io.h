// Small POSIX file helpers shared by the whole program: an owning file
// descriptor, an error value that carries the OS error number, whole-file
// reads and complete writes. Safe to call from any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qf {

// A failure of a file operation, with what a log message needs.
struct FileError {
  int os_error = 0;     // errno, or 0 when `message` says it all
  std::string message;  // the system's text for os_error, or our own

  // Returns the error for `error_number` with the system's text for it.
  static FileError from_errno(int error_number);

  // "{message} (os error {os_error})" for system errors, else the message.
  std::string describe() const;
};

// An open file descriptor, closed when the holder goes away.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  // Owns the descriptor; a copy would close it twice.
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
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
  int fd_;
};

// Opens "/dev/null" on each of the descriptors 0, 1 and 2 that is closed,
// so that no file opened later lands there by accident. Call first thing in
// main().
void open_missing_standard_descriptors();

// Opens `path`, repeating an open interrupted by a signal. Returns -1 with
// errno set on failure.
int open_retrying(const char* path, int flags, unsigned mode = 0);

// Reads the whole file at `path`: one open, a buffer sized by fstat (grown
// if the file turns out longer), interrupted reads repeated.
[[nodiscard]] std::expected<std::string, FileError> read_whole_file(const std::string& path);

// The same, reading into `buffer` and keeping the memory it already holds:
// a caller that reads one file after another passes the same buffer, so a
// large file does not pay for fresh pages each time. On success `buffer`
// holds exactly the file; on failure its content is unspecified.
[[nodiscard]] std::expected<void, FileError> read_whole_file_into(const std::string& path,
                                                                  std::string& buffer);

// The system's write(2), or a stand-in with its signature.
using WriteCall = ssize_t (*)(int fd, const void* bytes, std::size_t size);

// Writes all of `bytes` to `fd` through `write_call`: interrupted writes are
// repeated and short writes continued; a write that accepts no byte is the
// failure "failed to write whole buffer".
[[nodiscard]] std::expected<void, FileError> write_all(int fd, std::string_view bytes,
                                                       WriteCall write_call = ::write);

}  // namespace qf
