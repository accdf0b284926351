/*
 * Looks a key up in the settings table in stages, from the surest match to the loosest.
 * nearest_known_key first compares keys without their separators, then takes a start that fits
 * exactly one known key, and last ranks the known keys by edit distance. suggested_key runs the
 * whole key through these stages and falls back to its first word.
 */
#include "src/check/key_suggestion.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "src/settings/setting_table.h"

namespace qf::check {
namespace {

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of two neighbours each cost one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Looks two rows and two columns back, so "lgo_level" is one slip from "log_level" instead
      // of two substitutions.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The key without the separators people put between its words.
std::string without_separators(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c != '_' && c != '-' && c != ' ' && c != '.') out += c;
  }
  return out;
}

}  // namespace

std::string_view first_word(std::string_view text) {
  return text.substr(0, text.find_first_of(": \t"));
}

std::optional<std::string_view> nearest_known_key(std::string_view key) {
  const std::string bare = without_separators(key);
  std::optional<std::string_view> started;
  std::size_t starts = 0;
  for (const SettingInfo& setting : kSettings) {
    const std::string_view known = setting.key;
    const std::string known_bare = without_separators(known);
    if (bare == known_bare) return known;
    // The length counts without separators: "log_l" has four letters left and goes on to the
    // distance.
    if (bare.size() >= 5 && known_bare.starts_with(bare)) {
      started = known;
      ++starts;
    }
  }
  if (starts == 1) return started;
  std::optional<std::string_view> best;
  std::size_t best_distance = SIZE_MAX;
  for (const SettingInfo& setting : kSettings) {
    const std::string_view known = setting.key;
    // A longer key allows more slips: log_level has 9 letters and allows 9 / 4 = 2,
    // messageid_prefix has 16 and is held to 3.
    const std::size_t limit = std::clamp<std::size_t>(known.size() / 4, 1, 3);
    // The distance is at least the difference in length, and its table
    // grows with the key, which a configuration line may make huge.
    if (key.size() > known.size() + limit) continue;
    const std::size_t distance = edit_distance(key, known);
    // On equal distances the key listed first in the table stays.
    if (distance <= limit && distance < best_distance) {
      best = known;
      best_distance = distance;
    }
  }
  return best;
}

std::optional<std::string_view> suggested_key(std::string_view lower_key) {
  if (auto near = nearest_known_key(lower_key)) return near;
  const std::string_view word = first_word(lower_key);
  // A word as long as the key is the whole key, which has just been searched.
  if (word.size() < lower_key.size() && !word.empty()) {
    if (const SettingInfo* setting = find_setting(word)) return setting->key;
    return nearest_known_key(word);
  }
  return std::nullopt;
}

}  // namespace qf::check
