#include "src/check/dollar_check.h"

#include <string>
#include <string_view>
#include <vector>

#include "src/rewrite/rewrite_rules.h"
#include "src/settings/setting_table.h"

namespace qf::check {
namespace {

// Expands `replacement` the way the rules do for a match of `pattern`,
// with each group shown by name ("<match>" for the whole match).
std::string expanded(std::string_view replacement, const MatchPattern& pattern) {
  // Index 0 is the whole match, and the numbered groups follow it.
  const std::size_t group_count = pattern.group_count();
  // Private-use characters stand for the groups while expanding; they are
  // named afterwards.
  std::vector<std::string> marks;
  // The modulo keeps marks within U+E000 to U+EFFF, where UTF-8 takes three bytes, as built here.
  // Group 1 gets U+E001, the bytes EE 80 81.
  for (std::size_t i = 0; i < group_count; ++i) {
    const char32_t mark = 0xE000 + static_cast<char32_t>(i % 0x1000);
    marks.push_back({static_cast<char>(0xE0 | (mark >> 12)),
                     static_cast<char>(0x80 | ((mark >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (mark & 0x3F))});
  }
  // The views point into the strings of marks, so they are made only after the last push_back; a
  // later reallocation would leave them dangling.
  std::vector<std::string_view> groups(marks.begin(), marks.end());
  std::string raw;
  expand_replacement(replacement, pattern, groups, raw);
  std::string out;
  // At each position a mark is replaced by its group's name and skipped whole; any other byte is
  // copied alone, so the loop always moves on.
  for (std::size_t at = 0; at < raw.size();) {
    bool named = false;
    for (std::size_t i = 0; i < marks.size() && !named; ++i) {
      if (std::string_view(raw).substr(at).starts_with(marks[i])) {
        out += i == 0 ? "<match>" : "<group " + std::to_string(i) + ">";
        at += marks[i].size();
        named = true;
      }
    }
    if (!named) out += raw[at++];
  }
  return out;
}

// `text` with each "$$" read as one "$", left to right: what a writer who
// knows the expansion means by it.
std::string with_dollars_collapsed(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Skipping the second "$" of a pair means it cannot start another pair: "$$$" gives "$$", not
    // "$".
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') ++i;
  }
  return out;
}

// The end of a "$" finding: the fix, and what "<match>" stands for.
std::string dollar_advice(std::string_view result) {
  std::string advice = " (write \"$$\" for a plain \"$\"";
  if (result.find("<match>") != std::string_view::npos) {
    advice += "; \"<match>\" stands for the text it replaces";
  }
  return advice + ")";
}

}  // namespace

void check_dollar(const SettingLine& setting, const CompiledPatterns& patterns, FindingList& out) {
  const SettingInfo* known = find_setting(setting.key);
  // Without a "$" there is nothing to expand, so the expansion is not run for such values.
  if (known == nullptr || setting.value.find('$') == std::string_view::npos) return;
  const std::string written = setting.key + "=" + shown(setting.value);
  const std::string value(setting.value);
  if (known->id == SettingKey::BrandName) {
    const std::string literal = received_brand_text(value);
    const std::string result = expanded(literal, *patterns.received);
    // Equality means that each "$" was a doubled one or came through unchanged: "US$$" expands to
    // "US$", which is also its collapsed form.
    if (result == with_dollars_collapsed(literal)) return;
    out.add(setting.line, written + ": the helper expands \"$\" references in it, so Received "
                                    "headers get " + quote_text(result) + ", not " +
                              quote_text(literal) + dollar_advice(result));
  } else if (known->id == SettingKey::MessageidPrefix) {
    const std::string literal = message_id_start_text(value);
    // The expansion depends on the pattern's groups, so each setting is tried against the pattern
    // of its own header.
    const std::string result = expanded(literal, *patterns.message_id);
    if (result == with_dollars_collapsed(literal)) return;
    out.add(setting.line, written + ": the helper expands \"$\" references in it, so Message-IDs "
                                    "start " + quote_text(result) + " in place of the server's own prefix, not " +
                              quote_text(literal) + dollar_advice(result));
  } else if (known->id == SettingKey::XmailerReplacement) {
    // Here the test is turned round: the raw value is what gets written, so a value that expansion
    // would change was probably written in the belief that it is expanded. That includes "$$",
    // which stays doubled in the header.
    if (expanded(value, *patterns.x_mailer) == value) return;
    out.add(setting.line, written + ": \"$\" references are not expanded here, unlike in " +
                              std::string(setting_info(SettingKey::BrandName).key) + " and " +
                              std::string(setting_info(SettingKey::MessageidPrefix).key) +
                              ": the header reads " +
                              quote_text(x_mailer_header_text(value)));
  }
}

}  // namespace qf::check
