/*
 * Finds, reads and parses key=value settings files, ending in a map of lower-case keys to values.
 * load_config drives the whole path: choose_config_file tries candidates until one reads as valid
 * UTF-8, then parse_config_text cuts that text into lines and entries and stores copies in the
 * caller's map. The file is validated before any cutting, because the trimming and lower-casing
 * steps rely on UTF-8 input. Failures travel back as values, so a caller can tell a missing file
 * from an unusable one.
 */
#include "shared/src/config/config_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace qf {

std::filesystem::path find_program_dir() {
  std::error_code error;
  // On Linux this link leads to the running binary, so the result does not depend on how the
  // program was started or on its working directory.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && executable.has_parent_path()) return executable.parent_path();
  std::filesystem::path cwd = std::filesystem::current_path(error);
  if (!error && !cwd.empty()) return cwd;
  return ".";
}

namespace {

// read_config_file, also handing out what stat said of the file.
std::expected<std::string, ConfigReadError> read_config_file_with_info(
    const std::filesystem::path& path, const FileSystemCalls& calls, struct stat& info) {
  using Kind = ConfigReadError::Kind;
  // stat follows links, so a link to a folder is caught below as a folder. errno has to be picked
  // up before any other call can overwrite it.
  if (calls.stat(path.c_str(), &info) != 0) {
    return std::unexpected(ConfigReadError{Kind::CannotRead, FileError::from_errno(errno), {}});
  }
  // A folder opens, and only its first read fails.
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(ConfigReadError{Kind::IsFolder, FileError::from_errno(EISDIR), {}});
  }
  auto content = read_whole_file(path.string(), kConfigFileSizeLimit, calls);
  if (!content) {
    // Of a regular file the read refuses with no OS error only one that is,
    // or grows, over the limit.
    const bool over_limit = S_ISREG(info.st_mode) && content.error().os_error == 0;
    return std::unexpected(
        ConfigReadError{over_limit ? Kind::OverLimit : Kind::CannotRead, content.error(), {}});
  }
  if (auto valid = validate_utf8(*content); !valid) {
    ConfigReadError error{Kind::NotUtf8, {}, valid.error()};
    const std::string_view before = std::string_view(*content).substr(0, valid.error().offset);
    const std::size_t line_start = before.rfind('\n') + 1;  // npos + 1 is 0
    // For "a=1\nké" followed by a bad byte, the offset is 7 and line_start is 4. One LF comes
    // before it, so the line is 2; k and é are two characters in three bytes, so the column is 3,
    // that of the bad byte itself.
    error.line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    // What comes before the error is valid UTF-8: each byte that is not a
    // continuation byte starts one character.
    error.column = 1 + static_cast<std::size_t>(std::count_if(
                           before.begin() + static_cast<std::ptrdiff_t>(line_start), before.end(),
                           [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    return std::unexpected(std::move(error));
  }
  // Without the move, the return would copy the whole text, which may be up to 16 MiB.
  return std::move(*content);
}

CandidateVerdict verdict_of(const ConfigReadError& error) {
  switch (error.kind) {
    case ConfigReadError::Kind::CannotRead:
      // Only ENOENT counts as missing; a path that runs through a regular file gives ENOTDIR and
      // is therefore Unreadable.
      return error.file_error.os_error == ENOENT ? CandidateVerdict::Missing
                                                 : CandidateVerdict::Unreadable;
    case ConfigReadError::Kind::IsFolder:
      return CandidateVerdict::Unreadable;
    case ConfigReadError::Kind::OverLimit:
      return CandidateVerdict::OverLimit;
    case ConfigReadError::Kind::NotUtf8:
      return CandidateVerdict::NotUtf8;
  }
  return CandidateVerdict::Unreadable;
}

}  // namespace

std::expected<std::string, ConfigReadError> read_config_file(const std::filesystem::path& path,
                                                             const FileSystemCalls& calls) {
  struct stat info {};
  return read_config_file_with_info(path, calls, info);
}

ConfigChoice choose_config_file(const std::vector<std::filesystem::path>& candidates,
                                const FileSystemCalls& calls) {
  ConfigChoice choice;
  choice.candidates.reserve(candidates.size());
  for (const std::filesystem::path& candidate : candidates) {
    CandidateLook look{candidate, CandidateVerdict::NotLookedAt, std::nullopt};
    if (!choice.taken) {
      struct stat info {};
      if (auto content = read_config_file_with_info(candidate, calls, info)) {
        look.verdict = CandidateVerdict::Read;
        // The look is pushed only after this, so the size is still this candidate's own index:
        // with one missing candidate before it, taken becomes 1.
        choice.taken = choice.candidates.size();
        choice.text = std::move(*content);
        choice.device = info.st_dev;
        choice.inode = info.st_ino;
      } else {
        // The verdict must be derived before the next line moves the error away.
        look.verdict = verdict_of(content.error());
        look.error = std::move(content.error());
      }
    }
    choice.candidates.push_back(std::move(look));
  }
  return choice;
}

std::vector<ConfigLine> config_lines(std::string_view text) {
  std::vector<ConfigLine> lines;
  for (std::size_t number = 1;; ++number) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({number, trim_white_space(line)});
    if (newline == std::string_view::npos) return lines;
    text.remove_prefix(newline + 1);
  }
}

std::optional<ConfigEntry> cut_config_entry(std::string_view line) {
  if (line.empty() || line.front() == '#') return std::nullopt;
  // Only the first '=' cuts, and a '#' further on is ordinary text: "Host = a=b #c" gives key
  // "host" and value "a=b #c". A line such as "=x" yields an entry with an empty key.
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view written_key = trim_white_space(line.substr(0, equals));
  return ConfigEntry{to_lower(written_key), written_key,
                     trim_white_space(line.substr(equals + 1))};
}

void parse_config_text(std::string_view text, ConfigMap& map) {
  for (const ConfigLine& line : config_lines(text)) {
    if (auto entry = cut_config_entry(line.text)) {
      // Assigning lets a later line replace an earlier one, even with an empty value. The value is
      // copied because the entry only views the text, which load_config drops on return.
      map.insert_or_assign(std::move(entry->key), std::string(entry->value));
    }
  }
}

void load_config(ConfigMap& map, const std::vector<std::filesystem::path>& candidates) {
  const ConfigChoice choice = choose_config_file(candidates);
  if (choice.taken) parse_config_text(choice.text, map);
}

std::string_view config_get(const ConfigMap& map, std::string_view key) {
  // Heterogeneous lookup needs a transparent hash; the map is small and
  // read a handful of times at start-up, so a temporary key is fine.
  const auto found = map.find(std::string(key));
  // An absent key and an empty value look the same to the caller. Keys are stored in lower case,
  // so a key passed with capitals is not found.
  return found == map.end() ? std::string_view() : std::string_view(found->second);
}

std::string config_get_or(const ConfigMap& map, std::string_view key,
                          std::string_view fallback) {
  const std::string_view value = config_get(map, key);
  return std::string(value.empty() ? fallback : value);
}

}  // namespace qf
