// A key=value settings file: how its lines are read into a map, loading the
// first usable file of a list of candidates, the two lookups every reader of
// a setting uses, and the folder of the running program (the usual base of
// a candidate). Which files a program looks for is the program's business.
//
// The functions are pure apart from the file system reads of
// find_program_dir and load_config; none keeps state between calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qf {

// Lower-case key to value, both UTF-8.
using ConfigMap = std::unordered_map<std::string, std::string>;

// Returns the folder of the running executable; when that cannot be found,
// the working directory; when that cannot be found either, ".".
std::filesystem::path find_program_dir();

// Stores every key=value line of `text` into `map`; the last line for a key
// wins. Lines are cut at LF (a CR before it is dropped) and trimmed of
// Unicode White_Space; blank lines, lines starting with '#' and lines
// without '=' are skipped. The key is trimmed and lower-cased, the value
// trimmed. REQUIRES: `text` is valid UTF-8.
void parse_config_text(std::string_view text, ConfigMap& map);

// Fills `map` from the first candidate that can be read as UTF-8 text. A
// candidate that is missing, unreadable, a directory or not UTF-8 is passed
// over; the first readable one ends the search even when it is empty.
// Reports nothing.
void load_config(ConfigMap& map, const std::vector<std::filesystem::path>& candidates);

// Returns the value stored for `key`, or the empty text. The view stays
// valid as long as `map` is not changed.
std::string_view config_get(const ConfigMap& map, std::string_view key);

// Returns a copy of the value stored for `key` when it is present and not
// empty, else a copy of `fallback`.
std::string config_get_or(const ConfigMap& map, std::string_view key,
                          std::string_view fallback);

}  // namespace qf
