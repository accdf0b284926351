#include "shared/src/config/config_file.h"

#include <sys/stat.h>

#include <system_error>

#include "shared/src/fileio/file_io.h"
#include "shared/src/text/text.h"

namespace qf {
namespace {

void parse_config_line(std::string_view line, ConfigMap& map) {
  line = trim_white_space(line);
  if (line.empty() || line.front() == '#') return;
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return;
  std::string key = to_lower(trim_white_space(line.substr(0, equals)));
  map.insert_or_assign(std::move(key), std::string(trim_white_space(line.substr(equals + 1))));
}

}  // namespace

std::filesystem::path find_program_dir() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && executable.has_parent_path()) return executable.parent_path();
  std::filesystem::path cwd = std::filesystem::current_path(error);
  if (!error && !cwd.empty()) return cwd;
  return ".";
}

void parse_config_text(std::string_view text, ConfigMap& map) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    parse_config_line(line, map);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
}

void load_config(ConfigMap& map, const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    struct stat info;
    if (::stat(candidate.c_str(), &info) != 0) continue;
    const auto content = read_whole_file(candidate.string());
    if (!content || !validate_utf8(*content)) continue;
    parse_config_text(*content, map);
    return;
  }
}

std::string_view config_get(const ConfigMap& map, std::string_view key) {
  // Heterogeneous lookup needs a transparent hash; the map is small and
  // read a handful of times at start-up, so a temporary key is fine.
  const auto found = map.find(std::string(key));
  return found == map.end() ? std::string_view() : std::string_view(found->second);
}

std::string config_get_or(const ConfigMap& map, std::string_view key,
                          std::string_view fallback) {
  const std::string_view value = config_get(map, key);
  return std::string(value.empty() ? fallback : value);
}

}  // namespace qf
