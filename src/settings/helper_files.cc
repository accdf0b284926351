/*
 * Works out where the configuration and log files lie, from the program's folder and the settings,
 * and reads the log threshold. Both files go through the same join, so a folder's trailing slash
 * makes no difference.
 */
#include "src/settings/helper_files.h"

#include <string>

#include "shared/src/log/logger.h"
#include "shared/src/text/text.h"
#include "src/settings/setting_table.h"

namespace qf {
namespace {

// Joins with one "/", added only when `dir` does not already end with one.
std::filesystem::path join_file_name(std::string dir, std::string_view file_name) {
  // An empty `dir` gets no slash: the result is then the bare file name, a relative path, not one
  // in the root folder.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += file_name;
  return dir;
}

}  // namespace

std::vector<std::filesystem::path> config_candidates(const std::filesystem::path& program_dir) {
  return {
      join_file_name(program_dir.string(), kConfigFileName),
      "C:\\Tessmark Files\\Helpers\\quillon-filter\\quillon-filter.cfg",
      "/var/Tessmark/Helpers/quillon-filter/quillon-filter.cfg",
  };
}

std::filesystem::path log_file_path(const ConfigMap& map,
                                    const std::filesystem::path& program_dir) {
  std::string dir(config_get(map, setting_info(SettingKey::LogDir).key));
  if (dir.empty()) dir = program_dir.string();
  return join_file_name(std::move(dir), kLogFileName);
}

SettingRead<std::uint8_t> read_log_threshold(std::string_view value) {
  const std::string_view fallback = setting_info(SettingKey::LogLevel).fallback;
  SettingRead<std::uint8_t> read{.value = parse_log_level(value.empty() ? fallback : value)};
  // parse_log_level returns just the threshold, so whether the value was usable is checked
  // separately. An empty value takes the default without counting as dropped.
  if (!value.empty() && !parse_whole_number(value)) {
    read.dropped.push_back({value, DropReason::NotWholeNumber});
  }
  return read;
}

std::uint8_t read_log_level(const ConfigMap& map) {
  return read_log_threshold(config_get(map, setting_info(SettingKey::LogLevel).key)).value;
}

}  // namespace qf
