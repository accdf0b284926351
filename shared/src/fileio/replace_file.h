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
