// Which user runs the helper now: the processes whose executable is the
// helper's, found in the proc file system, and which of them speak for the
// mail server's helper user. A helper started from a shell is someone's own
// run (an administrator trying `quillon-filter --version`, a user running
// the installed binary), not the mail server's. Without root only this
// user's own processes show their executable.
//
// Reads only, through a FileSystemCalls table and the folder named as the
// proc file system, so a test can build the process list; safe to call
// from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/src/fileio/file_io.h"

namespace qf::check {

struct RunningHelper {
  pid_t pid = 0;
  uid_t uid = 0;  // its effective user
  pid_t parent_pid = 0;
  std::string parent_name;  // the parent's command name, as the kernel keeps it; raw
  // The parent is a shell (a login shell by its "-" name, or a program
  // known as a shell): the helper was started by hand.
  bool started_by_hand = false;
};

// Returns every running process whose executable is `executable` (every
// link resolved), lowest process id first. `proc` is the proc file
// system's mount point. A process that ends while it is read is left out.
std::vector<RunningHelper> find_running_helpers(
    const std::filesystem::path& executable, const std::filesystem::path& proc = "/proc",
    const FileSystemCalls& calls = kRealFileSystemCalls);

// What the running helpers say of the helper's user.
struct RunningHelperVerdict {
  // The run taken: the first one the mail server started; none when every
  // run was started by hand.
  std::optional<RunningHelper> taken;
  // Runs the mail server started as another user than `taken`'s.
  std::vector<RunningHelper> disagreeing;
  // Runs started by hand as another user than `taken`'s (all of them when
  // nothing is taken): passed over, but worth naming.
  std::vector<RunningHelper> by_hand;
};

// Weighs `runs` (as find_running_helpers returns them).
RunningHelperVerdict weigh_running_helpers(std::span<const RunningHelper> runs);

}  // namespace qf::check
