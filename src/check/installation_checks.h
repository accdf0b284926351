// The checks of the installation as the helper's user: which
// configuration file the helper takes (the first of its candidates that
// its user can read as UTF-8 text), whether that user can read the file
// being checked, and whether it can write the log. The helper says nothing
// when its files fail it: a configuration it cannot read is passed over, a
// log it cannot open loses every line. Each warning ends with the command
// that fixes it. The checks only look, through an AccessProbe, and never
// change anything.
//
// Safe to call from any thread with a probe that is.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "src/check/access_probe.h"
#include "src/check/finding.h"
#include "src/check/helper_user.h"

namespace qf::check {

// What the checks made as the helper's user start from.
struct UserCheckRequest {
  std::filesystem::path config;  // the configuration being checked, as named
  std::optional<std::pair<dev_t, ino_t>> config_id;  // its device and inode, if known
  std::vector<std::filesystem::path> candidates;     // in the helper's order; empty: not checked
  std::optional<std::filesystem::path> log_file;     // nullopt: not checked
  bool log_dir_set = false;                          // the log folder comes from log_dir
  HelperUser user;
};

// Makes the checks through `probe`: which candidate the helper takes and
// whether it is `config`; whether the user can read `config`; whether the
// user can append to the log file or create it (and its folder). Returns
// notes and warnings in that order, each warning with the fix.
std::vector<Finding> check_as_user(const UserCheckRequest& request, const AccessProbe& probe);

}  // namespace qf::check
