// Durable replacement of a file's whole content: a crash or a failed write
// never leaves the file partial. Every system call it makes goes through
// the table of file_io.h, the real one by default, so that tests can make
// any single call fail. Runs on any thread; one call per file at a time.
#pragma once

#include <signal.h>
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

// The file a read for a rewrite opened, as fstat described it, whether the
// path reached it through symbolic links, and the folder the walk reached,
// which the write-back goes through.
struct FileRead {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  nlink_t links = 0;
  bool through_link = false;  // the last component was a link, followed
  UniqueFd folder;            // the folder that holds `name`
  std::string name;           // the path's last component
};

// Reads the whole file at `path` into `buffer` (keeping the memory it holds,
// as read_whole_file_into does) from the one descriptor it opens, for a
// later replace_file_content; the preview reads with it too, so that it
// never shows what the helper would refuse. The path is walked one
// component at a time (path_walk.h): a symbolic link anywhere in it is
// followed only when it belongs to root or the process's effective user and
// has no second name, each link in turn, up to 40. Refused before a byte is
// read: such a link, anything but a regular file (a folder with the
// system's EISDIR, a FIFO, socket or device with a description that names
// it; opening never waits for a FIFO's other end), and a file of more than
// `max_size` bytes.
[[nodiscard]] std::expected<FileRead, FileError> read_file_for_rewrite(
    const std::string& path, std::string& buffer, std::size_t max_size,
    const FileSystemCalls& calls = kRealFileSystemCalls);

// Replaces the content of the file `read` describes, still at its name in
// the folder the read walked, with `content`, so that a crash or a failed
// write never leaves it partial: the new content goes into an unnamed file
// in that folder (O_TMPFILE; where the file system has none, a file named
// ".{name}-XXXXXX" from the start), fsynced, named only once it is
// complete, and renamed over the old one at once; owner, group and
// permission bits are kept, set-user-ID, set-group-ID and sticky bits are
// not. A name of this kind left for the same file by a writer that is gone
// (its lock free: every writer holds one on its file for as long as that
// file has the name) is removed first. Where a rename would change what
// the path is (a symbolic link, a file with more than one hard link, a
// folder we may not create files in while the file itself is writable) the
// file is rewritten in place instead, through a descriptor checked to be
// the file read, with SIGTERM and SIGINT held back until the file is whole.
// A file we may not write is not replaced. No file is ever created at the
// name: when it no longer names the file read (removed, replaced, its link
// changed), nothing is written and the failure says so. On failure before
// the rename the file is left exactly as it was and no temporary file
// remains; a failed close or sync of the folder after the rename is
// reported although the new content is in place.
[[nodiscard]] std::expected<void, FileError> replace_file_content(const FileRead& read,
                                                                  std::string_view content);

// The same through `calls`, with temporary names from `names`.
[[nodiscard]] std::expected<void, FileError> replace_file_content(const FileRead& read,
                                                                  std::string_view content,
                                                                  const FileSystemCalls& calls,
                                                                  TempNameSource& names);

// Removes the named temporary file that a write-back of this process holds
// at this moment, if there is one. Async-signal-safe: for the handler of a
// signal that ends the process, so that a stop leaves no temporary behind.
// The process writes back on one thread at a time.
void remove_pending_temporary() noexcept;

// The signals that stop the helper, SIGTERM and SIGINT, as a set.
sigset_t stop_signals();

// Makes SIGTERM and SIGINT remove the pending temporary file first and then
// end the process as their default action does, with the same status. Call
// it once, at start-up; a thread that writes back must not block them.
void remove_temporaries_on_stop();

// Writes `content` as the whole new file at `path`, so that a reader finds
// the old file or the new one and never a part: the folder is reached by
// the walk of path_walk.h (another user's link on the way is not
// followed), the content goes into a new file there as for
// replace_file_content (unnamed until it is complete, where the file
// system allows), fsynced, renamed over the last component, then the
// folder synced. Whatever that component is, it is replaced, not written
// through: a symbolic link there, whoever owns it, is never followed. The
// new file has the permission bits `mode` less the umask. On failure
// before the rename no temporary file remains and `path` is as it was.
[[nodiscard]] std::expected<void, FileError> write_whole_new_file(
    const std::string& path, std::string_view content, mode_t mode,
    const FileSystemCalls& calls = kRealFileSystemCalls,
    TempNameSource& names = TempNameSource::for_this_process());

}  // namespace qf
