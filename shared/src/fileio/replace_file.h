// Durable replacement of a file's whole content: a crash or a failed write
// never leaves the file partial. Every system call it makes goes through
// the table of file_io.h, the real one by default, so that tests can make
// any single call fail. Runs on any thread; one call per file at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "shared/src/fileio/file_io.h"

namespace qf {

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

// The file a read for a rewrite opened, as fstat described it, and whether
// the path reached it through symbolic links.
struct FileRead {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  nlink_t links = 0;
  bool through_link = false;
};

// Reads the whole file at `path` into `buffer` (keeping the memory it holds,
// as read_whole_file_into does) from the one descriptor it opens, for a
// later replace_file_content. Refused before a byte is read: anything but a
// regular file (a folder with the system's EISDIR, a FIFO, socket or device
// with a description that names it; opening never waits for a FIFO's other
// end), a file of more than `max_size` bytes, and a symbolic link that
// belongs to neither root nor the process's effective user (the rule the
// kernel applies in sticky folders that everyone may write). Links of those
// two are followed, each link in turn, up to 40. Links in the folders above
// the last component are followed as the system follows them.
[[nodiscard]] std::expected<FileRead, FileError> read_file_for_rewrite(
    const std::string& path, std::string& buffer, std::size_t max_size,
    const FileSystemCalls& calls = kRealFileSystemCalls);

// Replaces the content of the file at `path`, which must still be the file
// `read` describes, with `content`, so that a crash or a failed write never
// leaves it partial: a temporary file in the same folder, fsynced and
// renamed over it, keeping owner and mode. Where a rename would change what
// the path is (a symbolic link, a file with more than one hard link, a
// folder we may not create files in while the file itself is writable) the
// file is rewritten in place instead, through a descriptor checked to be
// the file read. A file we may not write is not replaced. No file is ever
// created at `path`: when it no longer names the file read (removed,
// replaced, its link changed), nothing is written and the failure says so.
// On failure before the rename the file is left exactly as it was and no
// temporary file remains; a failed sync of the folder after the rename is
// reported although the new content is in place.
[[nodiscard]] std::expected<void, FileError> replace_file_content(const std::string& path,
                                                                  const FileRead& read,
                                                                  std::string_view content);

// The same through `calls`, with temporary names from `names`.
[[nodiscard]] std::expected<void, FileError> replace_file_content(const std::string& path,
                                                                  const FileRead& read,
                                                                  std::string_view content,
                                                                  const FileSystemCalls& calls,
                                                                  TempNameSource& names);

}  // namespace qf
