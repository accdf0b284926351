// The checks of one setting's value: what the helper makes of the value
// of the line it keeps for a key, where that differs from what the line
// seems to say (a word it does not take, quotes and comments that are part
// of the value, list pieces it drops or that can never apply, a number
// taken modulo 256, a relative folder).
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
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

}  // namespace qf::check
