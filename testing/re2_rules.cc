#include "testing/re2_rules.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "shared/src/obfuscate/obfuscate.h"
#include "src/rewrite/match_patterns_internal.h"

namespace qf::test::re2_rules {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_';
}

bool is_all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The group index that `reference` names, or nullopt when the pattern has
// no such group. Digits are read only while they can still name a group.
std::optional<std::size_t> find_group(std::string_view reference, const RE2& pattern,
                                      std::size_t group_count) {
  if (is_all_digits(reference)) {
    std::size_t index = 0;
    for (char c : reference) {
      index = index * 10 + static_cast<std::size_t>(c - '0');
      if (index >= group_count) return std::nullopt;
    }
    return index;
  }
  const auto& names = pattern.NamedCapturingGroups();
  const auto found = names.find(std::string(reference));
  if (found == names.end()) return std::nullopt;
  const auto index = static_cast<std::size_t>(found->second);
  if (index >= group_count) return std::nullopt;
  return index;
}

// Length in bytes of the UTF-8 character at `text[at]`; a stray byte counts
// as one, and a character cut short is only as long as what is left.
std::size_t utf8_char_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  return std::min(length, text.size() - at);
}

bool is_inside_character(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

std::expected<std::unique_ptr<RE2>, std::string> compile_stored(
    std::span<const std::uint8_t> stored) {
  RE2::Options options;
  options.set_log_errors(false);
  auto text = reveal_pattern(stored);
  if (!text) return std::unexpected(text.error().message);
  auto pattern = std::make_unique<RE2>(*text, options);
  if (!pattern->ok()) return std::unexpected("built-in pattern refused: " + pattern->error());
  return pattern;
}

}  // namespace

std::expected<Re2Patterns, std::string> compile_builtin_patterns() {
  Re2Patterns patterns;
  std::unique_ptr<RE2>* const kSlots[] = {&patterns.received, &patterns.message_id,
                                          &patterns.x_mailer};
  const auto stored = stored_builtin_patterns();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    auto compiled = compile_stored(stored[i]);
    if (!compiled) return std::unexpected(compiled.error());
    *kSlots[i] = std::move(*compiled);
  }
  return patterns;
}

std::optional<std::string> replace_matches_if_any(std::string_view text, const RE2& pattern,
                                                  std::string_view replacement) {
  // Without a "$" the replacement needs no groups, and asking the engine
  // for the whole match only is much cheaper than for every group.
  const bool expands = replacement.find('$') != std::string_view::npos;
  const int group_count = expands ? 1 + pattern.NumberOfCapturingGroups() : 1;
  re2::StringPiece whole_match;
  std::vector<re2::StringPiece> all_groups;
  std::vector<std::string_view> groups;
  re2::StringPiece* found = &whole_match;
  if (expands) {
    all_groups.resize(static_cast<std::size_t>(group_count));
    groups.resize(all_groups.size());
    found = all_groups.data();
  }

  std::optional<std::string> out;
  std::size_t search_from = 0;
  std::size_t copied_to = 0;
  std::optional<std::size_t> last_match_end;
  while (search_from <= text.size()) {
    if (!pattern.Match(text, search_from, text.size(), RE2::UNANCHORED, found, group_count)) {
      break;
    }
    const auto match_start = static_cast<std::size_t>(found[0].data() - text.data());
    const std::size_t match_end = match_start + found[0].size();
    const bool empty = match_start == match_end;

    // RE2 searches byte by byte, so an empty match can fall inside a
    // character; text is never cut there.
    if (empty && is_inside_character(text, match_start)) {
      search_from = match_start + 1;
      while (is_inside_character(text, search_from)) ++search_from;
      continue;
    }
    // No empty match right where the previous match ended.
    if (empty && last_match_end == match_start) {
      if (match_start == text.size()) break;
      search_from = match_start + utf8_char_length(text, match_start);
      continue;
    }

    if (!out) {
      out.emplace();
      out->reserve(text.size() + replacement.size());
    }
    out->append(text.substr(copied_to, match_start - copied_to));
    if (expands) {
      for (std::size_t i = 0; i < all_groups.size(); ++i) {
        groups[i] = std::string_view(found[i].data(), found[i].size());
      }
      expand_replacement(replacement, pattern, groups, *out);
    } else {
      out->append(replacement);
    }
    copied_to = match_end;
    last_match_end = match_end;

    if (!empty) {
      search_from = match_end;
    } else if (match_end == text.size()) {
      break;
    } else {
      search_from = match_end + utf8_char_length(text, match_end);
    }
  }
  if (out) out->append(text.substr(copied_to));
  return out;
}

std::string replace_all_matches(std::string_view text, const RE2& pattern,
                                std::string_view replacement) {
  std::optional<std::string> replaced = replace_matches_if_any(text, pattern, replacement);
  return replaced ? std::move(*replaced) : std::string(text);
}

void expand_replacement(std::string_view replacement, const RE2& pattern,
                        std::span<const std::string_view> groups, std::string& out) {
  std::size_t copied_to = 0;
  std::size_t dollar = replacement.find('$');
  while (dollar != std::string_view::npos) {
    out.append(replacement.substr(copied_to, dollar - copied_to));
    std::size_t after = dollar + 1;
    std::optional<std::string_view> reference;
    if (after < replacement.size() && replacement[after] == '$') {
      out += '$';
      ++after;
    } else if (after < replacement.size() && replacement[after] == '{') {
      const std::size_t close = replacement.find('}', after + 1);
      if (close != std::string_view::npos) {
        reference = replacement.substr(after + 1, close - after - 1);
        after = close + 1;
      }
    } else {
      std::size_t end = after;
      while (end < replacement.size() && is_name_char(replacement[end])) ++end;
      if (end > after) {
        reference = replacement.substr(after, end - after);
        after = end;
      }
    }

    if (reference) {
      if (auto index = find_group(*reference, pattern, groups.size())) {
        out.append(groups[*index]);
      }
    } else if (after == dollar + 1) {
      out += '$';
    }
    copied_to = after;
    dollar = replacement.find('$', copied_to);
  }
  out.append(replacement.substr(copied_to));
}

bool partial_match(std::string_view text, const RE2& pattern) {
  return RE2::PartialMatch(text, pattern);
}

}  // namespace qf::test::re2_rules
