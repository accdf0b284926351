// What a user may do to a path: a model of the permission bits, and the
// file calls through which the checks ask. The checks take a
// FileSystemCalls table: the real one answers with the process's own
// rights (in a child that has become the helper's user, the kernel's own
// answer for that user); ComputedUserCalls answers with the rights worked
// out from the bits for another user.
//
// The calls only read. ComputedUserCalls keeps its user in a slot of the
// calling thread: use its table on the thread that made it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "shared/src/fileio/file_io.h"
#include "src/check/helper_user.h"

namespace qf::check {

// True when the permission bits of `info` let `user` do all of `mode`
// (R_OK, W_OK, X_OK, as for access(2)): owner bits for the owner, group
// bits for a member of the group, the others' bits for anyone else.
bool bits_allow(const struct stat& info, const HelperUser& user, int mode);

// Returns the folders on the way to `path` (made absolute and normal), from
// the root down, `path` itself left out.
std::vector<std::filesystem::path> folders_on_the_way(const std::filesystem::path& path);

// Returns 0 when `calls` let the process reach `path` and do `mode` to it
// (F_OK: reach it), judged by the effective IDs as an open would; else the
// errno met (ENOENT, EACCES, ENOTDIR...).
int user_access(const FileSystemCalls& calls, const std::filesystem::path& path, int mode);

// Fills `info` through `calls` (links followed); returns 0 or the errno.
int user_stat(const FileSystemCalls& calls, const std::filesystem::path& path,
              struct stat& info);

// File calls that answer as `user` would be answered, worked out from the
// owners and permission bits of the path and every folder on the way to
// it, with symbolic links resolved; ACLs and read-only mounts are not
// seen. stat, faccessat and open are refused as the bits refuse them;
// what they allow, and every other call, the system does with the
// process's own rights. An open that creates a file is judged as an open
// of the file alone.
class ComputedUserCalls {
 public:
  explicit ComputedUserCalls(HelperUser user);
  ~ComputedUserCalls();
  // The thread's slot points at this object; a copy would leave it
  // dangling.
  ComputedUserCalls(const ComputedUserCalls&) = delete;
  ComputedUserCalls& operator=(const ComputedUserCalls&) = delete;

  // The table; valid while this object lives, on this thread.
  const FileSystemCalls& calls() const;
  const HelperUser& user() const { return user_; }

 private:
  HelperUser user_;
  const ComputedUserCalls* previous_;
};

}  // namespace qf::check
