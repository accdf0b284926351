// A key=value settings file: reading one file, how its lines are cut and
// read into a map, the walk that takes the first usable file of a list of
// candidates (with what it made of each) and the load of that file,
// the two lookups every reader of a setting uses, the list cutter of list
// values, and the folder of the running program (the usual base of a
// candidate). Which files a program looks for is the program's business.
// A tool that reports on a file uses the same pieces, so it sees the lines
// exactly as the reader does.
//
// The functions are pure apart from the file system reads of
// find_program_dir, read_config_file, choose_config_file and load_config
// (the middle two through a FileSystemCalls table); none keeps state
// between calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/src/fileio/file_io.h"
#include "shared/src/text/text.h"

namespace qf {

// Lower-case key to value, both UTF-8.
using ConfigMap = std::unordered_map<std::string, std::string>;

// Returns the folder of the running executable; when that cannot be found,
// the working directory; when that cannot be found either, ".".
std::filesystem::path find_program_dir();

// Why a file cannot serve as a configuration.
struct ConfigReadError {
  enum class Kind {
    CannotRead,  // missing, unreachable or failing to read: see file_error
    IsFolder,    // file_error holds EISDIR
    OverLimit,   // more than kConfigFileSizeLimit bytes: file_error says how many
    NotUtf8,     // see utf8_error
  };
  Kind kind = Kind::CannotRead;
  FileError file_error;
  Utf8Error utf8_error;
  // For NotUtf8, where the text stops being UTF-8: the 1-based line (cut
  // at LF) and the 1-based column, counted in characters.
  std::size_t line = 0;
  std::size_t column = 0;
};

// The most bytes a configuration file may hold. A usual one is a few KiB;
// a hostname_map of a few hundred thousand pairs still fits (100,000 pairs
// of typical names take about 5 MiB), anything beyond is no configuration.
inline constexpr std::size_t kConfigFileSizeLimit = 16 * 1024 * 1024;

// Reads `path` as a configuration: it must exist (links followed), be no
// folder, be a regular file of at most kConfigFileSizeLimit bytes, be read
// whole and hold UTF-8 text. Returns the text, or why the file cannot be
// used (CannotRead for a FIFO or a device, with the description). This is
// the one read of a configuration file; it goes through `calls` and never
// waits for a FIFO writer.
[[nodiscard]] std::expected<std::string, ConfigReadError> read_config_file(
    const std::filesystem::path& path, const FileSystemCalls& calls = kRealFileSystemCalls);

// One line of a configuration text as the reader cuts it.
struct ConfigLine {
  std::size_t number = 0;  // 1-based
  std::string_view text;   // without its LF or a CR right before it, trimmed
};

// Returns the lines of `text`, cut at each LF; a CR right before the LF is
// dropped and each line is trimmed of Unicode White_Space. A CR anywhere
// else stays in its line. A text ending in LF ends with an empty line, and
// the empty text is one empty line. The views point into `text`.
// REQUIRES: `text` is valid UTF-8.
std::vector<ConfigLine> config_lines(std::string_view text);

// A setting line cut at its first '='.
struct ConfigEntry {
  std::string key;               // trimmed and lower-cased: the key stored
  std::string_view written_key;  // trimmed, as written
  std::string_view value;        // trimmed
};

// Returns the entry that the trimmed `line` holds, or nothing for a blank
// line, a comment (first character '#') and a line without '='. The views
// point into `line`. REQUIRES: `line` is valid UTF-8.
std::optional<ConfigEntry> cut_config_entry(std::string_view line);

// Stores the entry of every line of `text` into `map`; the last line for a
// key wins. REQUIRES: `text` is valid UTF-8.
void parse_config_text(std::string_view text, ConfigMap& map);

// What the candidate walk made of one candidate.
enum class CandidateVerdict {
  Read,         // the first one read_config_file accepts: the file taken
  Missing,      // nothing by that name (ENOENT)
  Unreadable,   // cannot be reached or read, or no regular file (a folder, a FIFO)
  OverLimit,    // more than kConfigFileSizeLimit bytes
  NotUtf8,      // read, but not UTF-8 text
  NotLookedAt,  // after the file taken: never opened
};

struct CandidateLook {
  std::filesystem::path path;
  CandidateVerdict verdict = CandidateVerdict::NotLookedAt;
  // Why the candidate was passed over (Missing, Unreadable, OverLimit,
  // NotUtf8); for Read and NotLookedAt nothing.
  std::optional<ConfigReadError> error;
};

// The outcome of the walk over a program's configuration candidates.
struct ConfigChoice {
  std::vector<CandidateLook> candidates;  // one per candidate, in their order
  std::optional<std::size_t> taken;       // the index of the Read one; none: defaults
  std::string text;                       // the text of the file taken
  dev_t device = 0;                       // its device and inode, as stat saw them
  ino_t inode = 0;
};

// Walks `candidates` in order and takes the first one read_config_file
// accepts, even when it is empty: the ones before it are passed over with
// their verdicts, the ones after it are not looked at. Every file call
// goes through `calls`. Reports nothing; the caller decides what to say.
[[nodiscard]] ConfigChoice choose_config_file(
    const std::vector<std::filesystem::path>& candidates,
    const FileSystemCalls& calls = kRealFileSystemCalls);

// Fills `map` from the file choose_config_file takes; with none taken the
// map stays as it was. Reports nothing.
void load_config(ConfigMap& map, const std::vector<std::filesystem::path>& candidates);

// Calls `piece_fn` with each comma-separated piece of the list `value`,
// trimmed, in order; empty pieces are passed over. REQUIRES: `value` is
// valid UTF-8.
template <typename PieceFn>
void for_each_list_piece(std::string_view value, PieceFn piece_fn) {
  while (true) {
    const auto comma = value.find(',');
    const std::string_view piece = trim_white_space(value.substr(0, comma));
    if (!piece.empty()) piece_fn(piece);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// Returns the value stored for `key`, or the empty text. The view stays
// valid as long as `map` is not changed.
std::string_view config_get(const ConfigMap& map, std::string_view key);

// Returns a copy of the value stored for `key` when it is present and not
// empty, else a copy of `fallback`.
std::string config_get_or(const ConfigMap& map, std::string_view key,
                          std::string_view fallback);

}  // namespace qf
