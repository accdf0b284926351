// Where this helper keeps its files and how the settings that name them are
// read: the configuration file's name and candidate paths, the log file's
// name, folder and threshold. The generic machinery (loading the first
// usable candidate, the lookups, the threshold syntax) lives in
// shared/src/config and shared/src/log; this module holds only the helper's
// own names and keys.
//
// Pure functions over their arguments; safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "shared/src/config/config_file.h"
#include "src/settings/rewrite_settings.h"

namespace qf {

inline constexpr std::string_view kConfigFileName = "quillon-filter.cfg";
inline constexpr std::string_view kLogFileName = "quillon-filter.log";

// Returns the three places the configuration file is looked for, in order:
// `program_dir`/quillon-filter.cfg, then the two fixed paths, used exactly as
// written (the Windows-style one is a relative name on POSIX).
std::vector<std::filesystem::path> config_candidates(const std::filesystem::path& program_dir);

// Returns the log file's path: the `log_dir` setting, or `program_dir` when
// it is empty, joined with "quillon-filter.log" by a single "/".
std::filesystem::path log_file_path(const ConfigMap& map,
                                    const std::filesystem::path& program_dir);

// Returns the threshold written as the log_level value `value`, read by
// parse_log_level (shared/src/log/logger.h): a decimal integer modulo 256,
// and the table's default for an empty value; also for a value that is no
// whole number, which is then dropped (NotWholeNumber).
SettingRead<std::uint8_t> read_log_threshold(std::string_view value);

// Returns the threshold from the `log_level` setting of `map`, as
// read_log_threshold reads it.
std::uint8_t read_log_level(const ConfigMap& map);

}  // namespace qf
