// Checks expand_replacement and replace_all_matches against a plain
// reference written here: group references expanded by reading the
// replacement one character at a time, and matches found by trying an
// anchored match at every offset in turn. The reference matches with RE2,
// the engine the rules used before PCRE2, so the engines are compared too.
//
// Input: one byte picks a pattern from the table below (all have numbered
// and named groups; some can match the empty text), then the replacement
// up to the first NUL byte, then the text. When the text is UTF-8, as
// header text always is, both functions must agree with the reference and
// keep the result UTF-8; other text must make replace_all_matches fail.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/rewrite/rewrite_rules_internal.h"
#include "shared/src/text/text.h"

namespace {

constexpr const char* kPatterns[] = {
    R"((?i)\((?P<product>tessmark)(?P<rest>[^()]*)\))",  // like the Received pattern
    R"(<(?P<id>vexio-)(\w*))",
    R"((?P<word>[a-z]+)(\d*))",
    R"((a)|(?P<b>b)(c)?)",                // groups that do not take part
    R"((?P<x>x*))",                       // empty matches everywhere
    R"((?P<_n1>\w)(?P<n2_>\d)?)",         // names with digits and underscores
    R"((?P<vowel>[éüö])(?P<tail>.?))",    // multi-byte characters
    R"(\b(?P<edge>))",                    // empty matches at word edges
    R"(((((((((((((x)y)z)))))))))))",     // twelve groups, for two-digit numbers
    R"((?P<line>[^\r\n]*)\r\n(?P<fold>[ \t]+))",
    R"(\B(?P<inside>))",  // empty matches away from word edges
};
constexpr std::size_t kPatternCount = sizeof kPatterns / sizeof kPatterns[0];

// One pattern text compiled by both engines.
struct Compiled {
  qf::MatchPattern pcre2;
  std::unique_ptr<RE2> re2;
};

const Compiled& pattern_at(std::size_t index) {
  static const std::vector<Compiled> compiled = [] {
    std::vector<Compiled> patterns;
    for (const char* text : kPatterns) {
      auto pcre2 = qf::MatchPattern::compile(text);
      QF_FUZZ_CHECK(pcre2.has_value());
      auto re2 = std::make_unique<RE2>(text);
      QF_FUZZ_CHECK(re2->ok());
      patterns.push_back({std::move(*pcre2), std::move(re2)});
    }
    return patterns;
  }();
  return compiled[index];
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The group `reference` names, by number when it is all digits, else by
// name; nullopt when the pattern has no such group.
std::optional<std::size_t> reference_group(std::string_view reference, const RE2& pattern) {
  const auto group_count = static_cast<std::size_t>(pattern.NumberOfCapturingGroups()) + 1;
  if (!reference.empty() && reference.find_first_not_of("0123456789") == std::string_view::npos) {
    const std::size_t first_digit = reference.find_first_not_of('0');
    if (first_digit == std::string_view::npos) return 0;
    const std::string_view number = reference.substr(first_digit);
    if (number.size() > 4) return std::nullopt;
    const std::size_t index = std::stoul(std::string(number));
    if (index >= group_count) return std::nullopt;
    return index;
  }
  for (const auto& [name, index] : pattern.NamedCapturingGroups()) {
    if (name == reference) return static_cast<std::size_t>(index);
  }
  return std::nullopt;
}

std::string reference_expand(std::string_view replacement, const RE2& pattern,
                             const std::vector<std::string_view>& groups) {
  std::string out;
  auto insert_group = [&](std::string_view reference) {
    if (auto index = reference_group(reference, pattern)) out += groups[*index];
  };
  std::size_t i = 0;
  while (i < replacement.size()) {
    if (replacement[i] != '$') {
      out += replacement[i++];
      continue;
    }
    const std::string_view after = replacement.substr(i + 1);
    if (after.starts_with('$')) {
      out += '$';
      i += 2;
      continue;
    }
    if (after.starts_with('{')) {
      const std::size_t close = after.find('}');
      if (close != std::string_view::npos) {
        insert_group(after.substr(1, close - 1));
        i += 1 + close + 1;
        continue;
      }
      out += '$';
      ++i;
      continue;
    }
    std::size_t run = 0;
    while (run < after.size() && is_name_char(after[run])) ++run;
    if (run == 0) {
      out += '$';
      ++i;
      continue;
    }
    insert_group(after.substr(0, run));
    i += 1 + run;
  }
  return out;
}

struct Match {
  std::vector<std::string_view> groups;  // groups[0] is the whole match
  std::size_t start = 0;
  std::size_t end = 0;
};

std::size_t utf8_length_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

// The leftmost match that starts at `from` or later: the first character
// boundary at which an anchored match exists, with the match the engine
// prefers there. Text is never cut inside a character.
// REQUIRES: `text` is UTF-8 and `from` a character boundary.
std::optional<Match> reference_find(std::string_view text, const RE2& pattern,
                                    std::size_t from) {
  const int count = pattern.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(count));
  for (std::size_t start = from; start <= text.size();
       start += start == text.size() ? 1 : utf8_length_at(text, start)) {
    if (!pattern.Match(text, start, text.size(), RE2::ANCHOR_START, found.data(), count)) {
      continue;
    }
    Match match;
    for (const re2::StringPiece& group : found) {
      match.groups.emplace_back(group.data(), group.size());
    }
    match.start = start;
    match.end = start + found[0].size();
    return match;
  }
  return std::nullopt;
}

// Every match, left to right, each search starting where the last match
// ended. An empty match is not taken where the match before it ended, and
// after an empty match the search moves on by one character.
std::string reference_replace_all(std::string_view text, const RE2& pattern,
                                  std::string_view replacement) {
  std::string out;
  std::size_t copied_to = 0;
  std::size_t search_from = 0;
  std::optional<std::size_t> last_end;
  while (search_from <= text.size()) {
    const std::optional<Match> match = reference_find(text, pattern, search_from);
    if (!match) break;
    if (match->start == match->end && last_end == match->start) {
      if (match->start == text.size()) break;
      search_from = match->start + utf8_length_at(text, match->start);
      continue;
    }
    out += text.substr(copied_to, match->start - copied_to);
    out += reference_expand(replacement, pattern, match->groups);
    copied_to = match->end;
    last_end = match->end;
    if (match->start != match->end) {
      search_from = match->end;
    } else if (match->end == text.size()) {
      break;
    } else {
      search_from = match->end + utf8_length_at(text, match->end);
    }
  }
  out += text.substr(copied_to);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Compiled& compiled = pattern_at(data[0] % kPatternCount);
  const RE2& pattern = *compiled.re2;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = rest.find('\0');
  const std::string_view replacement = rest.substr(0, cut);
  const std::string_view text =
      cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

  const auto replaced = qf::replace_all_matches(text, compiled.pcre2, replacement);
  const bool text_is_utf8 = qf::validate_utf8(text).has_value();
  QF_FUZZ_CHECK(replaced.has_value() == text_is_utf8);
  if (!text_is_utf8) return 0;

  QF_FUZZ_CHECK(*replaced == reference_replace_all(text, pattern, replacement));
  if (qf::validate_utf8(replacement)) QF_FUZZ_CHECK(qf::validate_utf8(*replaced).has_value());

  // Expansion against the first match, also checked on its own.
  if (const std::optional<Match> first = reference_find(text, pattern, 0)) {
    std::string expanded = "kept:";
    qf::expand_replacement(replacement, compiled.pcre2, first->groups, expanded);
    QF_FUZZ_CHECK(expanded == "kept:" + reference_expand(replacement, pattern, first->groups));
    if (replacement.find('$') == std::string_view::npos) {
      QF_FUZZ_CHECK(expanded == "kept:" + std::string(replacement));
    }
  }
  return 0;
}
