// The checks of the installation as the helper's user: which
// configuration file the helper takes (the first of its candidates that
// its user can read as UTF-8 text), whether that user can read the file
// being checked, whether it can write the log and whether others can, and,
// for a helper that runs as root, the kernel's link protections. The
// helper says nothing when its files fail it: a configuration it cannot
// read is passed over, a log it cannot open loses every line. Each warning
// ends with the command that fixes it. The checks only look, through a
// FileSystemCalls table, and never change anything.
//
// Safe to call from any thread with a calls table that is.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/src/fileio/file_io.h"
#include "src/check/finding.h"
#include "src/check/helper_user.h"

namespace qf::check {

// Where the kernel shows its fs.* settings.
inline constexpr std::string_view kSysctlFolder = "/proc/sys/fs";

// What the checks made as the helper's user start from.
struct UserCheckRequest {
  std::filesystem::path config;  // the configuration being checked, as named
  std::optional<std::pair<dev_t, ino_t>> config_id;  // its device and inode, if known
  std::vector<std::filesystem::path> candidates;     // in the helper's order; empty: not checked
  std::optional<std::filesystem::path> log_file;     // nullopt: not checked
  bool log_dir_set = false;                          // the log folder comes from log_dir
  HelperUser user;
  // Where the kernel shows its fs.* settings (protected_hardlinks and
  // protected_symlinks are read from there).
  std::filesystem::path sysctl_folder = kSysctlFolder;
};

// Makes the checks through `calls`: which candidate the helper takes and
// whether it is `config`; whether the user can read `config`; whether the
// user can append to the log file or create it (and its folder), whether
// others may write either, and whether root made the log; for a user that
// is root, whether fs.protected_hardlinks or fs.protected_symlinks is 0.
// Returns notes and warnings in that order, each warning with the fix.
std::vector<Finding> check_as_user(const UserCheckRequest& request, const FileSystemCalls& calls);

}  // namespace qf::check
