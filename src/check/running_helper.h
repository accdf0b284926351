// Which user a running helper runs as: the processes whose executable is
// the helper's, found in the proc file system. Without root only this
// user's own processes show their executable.
//
// Reads only; safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace qf::check {

struct RunningHelper {
  pid_t pid = 0;
  uid_t uid = 0;  // its effective user
};

// Returns the running process of lowest id whose executable is
// `executable` (every link resolved), or nothing. `proc` is the proc file
// system's mount point.
std::optional<RunningHelper> find_running_helper(const std::filesystem::path& executable,
                                                 const std::filesystem::path& proc = "/proc");

}  // namespace qf::check
