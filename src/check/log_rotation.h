// The rotation of the helper's log as logrotate will do it: whether a rule
// in the logrotate folder names the log the helper writes, and whether that
// rule copies and truncates (which loses the lines the helper writes in
// between; the helper reopens a renamed log by itself, so a plain rename is
// all it needs).
//
// Pure apart from reading the folder's files; safe to call from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/check/finding.h"

namespace qf::check {

// Where logrotate reads its rules from, and the rule the package ships.
// Both come from the build, which installs the rule there.
inline constexpr std::string_view kLogrotateFolder = QF_LOGROTATE_DIR;
inline constexpr std::string_view kShippedLogrotateName = QF_LOGROTATE_NAME;

// One block of a logrotate file: the paths (or patterns) it names and
// whether copytruncate holds for it.
struct LogrotateRule {
  std::size_t line = 0;  // where its paths are written
  std::vector<std::string> patterns;
  bool copytruncate = false;
};

// Returns the blocks of the logrotate file `text`: paths (quotes taken
// off) before a "{", directives up to the "}", scripts (postrotate and the
// like, up to endscript) passed over. A copytruncate or nocopytruncate
// outside a block holds for the blocks after it.
std::vector<LogrotateRule> parse_logrotate_rules(std::string_view text);

// Returns what the rules in `folder` do with `log_file`: a warning at the
// rule that names it with copytruncate, a warning at the shipped rule when
// no rule names it, else a note saying which rule rotates it or that none
// does. Files whose names logrotate passes over (hidden, backups, package
// leftovers) and files over 1 MiB are not read; a missing folder gives a
// note.
std::vector<Finding> check_log_rotation(const std::filesystem::path& log_file,
                                        const std::filesystem::path& folder);

}  // namespace qf::check
