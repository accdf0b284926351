// One run of the configuration check ("--check"): the line checks of the
// file, then the installation as the helper's user would meet it, and the
// report with its exit status.
//
// Runs on one thread; may fork a child that drops to the helper's user
// (only when run as root).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/check/finding.h"
#include "src/check/installation_checks.h"

namespace qf::check {

// One run of "--check".
struct CheckRequest {
  std::filesystem::path config;
  std::optional<std::filesystem::path> helper;  // --helper
  std::filesystem::path preview_dir;            // where the preview program lies
  std::optional<std::string> user;              // --user
  // The folder of logrotate's rules that the log's rotation is checked
  // against; nothing: not checked.
  std::optional<std::filesystem::path> logrotate_folder;
  // Where the kernel shows its fs.* settings.
  std::filesystem::path sysctl_folder = kSysctlFolder;
  // The proc file system, where a running helper is looked for.
  std::filesystem::path proc_folder = "/proc";
};

struct CheckOutcome {
  std::vector<Finding> findings;  // every finding, in the report's order
  std::string report;  // for standard output: the findings and a closing line
  // The request cannot be carried out; else the heaviest kind of
  // `findings` says how the check went.
  std::optional<std::string> usage_error;
};

// Checks the configuration text, then the installation: the helper's
// candidates and the user's rights, as that user (in a child that drops
// to the user when run as root, else from the permission bits, unless the
// user is the process's own).
CheckOutcome run_check(const CheckRequest& request);

}  // namespace qf::check
