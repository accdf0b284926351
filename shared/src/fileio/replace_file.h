// Durable replacement of a file's whole content: a crash or a failed write
// never leaves the file partial. Every system call it makes goes through a
// small table, the real one by default, so that tests can make any single
// call fail. Runs on any thread; one call per file at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "shared/src/fileio/file_io.h"

struct stat;
struct rlimit;

namespace qf {

// The system calls the write-back makes, each with the signature and the
// errno convention of the call it is named after.
struct FileSystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*write)(int fd, const void* bytes, std::size_t size);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*lstat)(const char* path, struct stat* info);
  int (*fstat)(int fd, struct stat* info);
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
};

// The real system calls.
extern const FileSystemCalls kRealFileSystemCalls;

// Where the six-character suffixes of temporary file names come from: a
// random seed drawn once, with getrandom (the clock, the process ID and a
// counter if that fails), then a counter run through a mixing function.
// Suffixes differ from call to call; a forked child draws a seed of its
// own, so its names differ from its parent's. Safe to use from several
// threads at once.
class TempNameSource {
 public:
  TempNameSource() = default;
  // Hands out a sequence of names; a copy would hand out the same ones.
  TempNameSource(const TempNameSource&) = delete;
  TempNameSource& operator=(const TempNameSource&) = delete;

  // The source of the real write-back, one for the whole process.
  static TempNameSource& for_this_process();

  // Returns six characters from [A-Za-z0-9]; draws the seed through
  // `calls.getrandom` on first use.
  std::string next(const FileSystemCalls& calls);

  // Makes the next call draw a new seed; for the child side of a fork.
  void forget_seed() { seed_.store(0, std::memory_order_relaxed); }

 private:
  std::uint64_t draw_seed(const FileSystemCalls& calls);

  std::atomic<std::uint64_t> seed_{0};  // 0 until drawn
  std::atomic<std::uint64_t> counter_{0};
};

// Replaces the content of the file at `path` with `content` so that a crash
// or a failed write never leaves it partial: a temporary file in the same
// folder, fsynced and renamed over it, keeping owner and mode. Where a
// rename would change what the path is (a symbolic link, a file with more
// than one hard link, something other than a regular file, a folder we may
// not create files in while the file itself is writable) the file is
// rewritten in place instead. A file we may not write is not replaced. On
// failure before the rename the file is left exactly as it was and no
// temporary file remains; a failed sync of the folder after the rename is
// reported although the new content is in place.
[[nodiscard]] std::expected<void, FileError> replace_file_content(const std::string& path,
                                                                  std::string_view content);

// The same through `calls`, with temporary names from `names`.
[[nodiscard]] std::expected<void, FileError> replace_file_content(const std::string& path,
                                                                  std::string_view content,
                                                                  const FileSystemCalls& calls,
                                                                  TempNameSource& names);

}  // namespace qf
