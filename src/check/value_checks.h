// The checks of one setting's value: what the helper makes of the value
// of the line it keeps for a key, where that differs from what the line
// seems to say (a word it does not take, quotes and comments that are part
// of the value, list pieces it drops or that can never apply, a number
// taken modulo 256, a relative folder).
//
// Pure functions, but for expand_home, which reads the user database and
// the environment; safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/check/finding.h"
#include "src/rewrite/match_patterns.h"

namespace qf::check {

// A key=value line as the helper stores it.
struct SettingLine {
  std::size_t line = 0;
  std::string key;               // trimmed and lower-cased: the key the helper stores
  std::string_view written_key;  // trimmed, as written
  std::string_view value;        // trimmed
  bool garbled = false;          // a lone CR ran two lines together: no value checks
};

// Adds to `out` the findings for the value of `setting`, the line that the
// helper keeps for its key. Without `patterns` the "$" check is left out.
// REQUIRES: `setting.key` is a key of the settings table.
void check_value(const SettingLine& setting, const CompiledPatterns* patterns, FindingList& out);

// What a shell makes of a path that starts with "~": the folder and whose
// home it is ("your home folder" for "~", after $HOME or else the user
// database; "the home folder of NAME" for "~NAME").
struct HomeExpansion {
  std::string path;
  std::string whose;
};

// Returns `path` with its leading "~" or "~NAME" expanded as a shell does;
// nothing when it starts otherwise or the home folder is not known.
std::optional<HomeExpansion> expand_home(std::string_view path);

}  // namespace qf::check
