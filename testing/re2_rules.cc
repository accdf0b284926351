#include "testing/re2_rules.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "shared/src/obfuscate/obfuscate.h"
#include "src/rewrite/match_patterns_internal.h"

namespace qf::test::re2_rules {
namespace {

// One reference in a replacement: "$$", "${" what comes before the next "}"
// "}", or "$" and the longest run of ASCII letters, digits and
// underscores, tried in that order at each "$". A "$" where none of them
// fits is plain text.
// Read byte by byte, as a replacement need not be UTF-8.
const RE2& reference_syntax() {
  static const RE2 syntax(R"(\$(?:(\$)|\{([^}]*)\}|([A-Za-z0-9_]+)))", [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
  }());
  return syntax;
}

// The group `reference` names: by number when it is all digits, else by
// name; nullopt for a group the pattern does not have.
std::optional<std::size_t> group_named(std::string_view reference, const RE2& pattern,
                                       std::size_t group_count) {
  if (!reference.empty() && std::all_of(reference.begin(), reference.end(),
                                        [](char c) { return c >= '0' && c <= '9'; })) {
    std::size_t number = 0;
    const auto parsed = std::from_chars(reference.data(), reference.data() + reference.size(),
                                        number);
    if (parsed.ec != std::errc() || number >= group_count) return std::nullopt;
    return number;
  }
  const auto& names = pattern.NamedCapturingGroups();
  const auto found = names.find(std::string(reference));
  if (found == names.end() || static_cast<std::size_t>(found->second) >= group_count) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(found->second);
}

bool starts_a_character(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The character boundary after the one at `at`.
std::size_t next_character(std::string_view text, std::size_t at) {
  do {
    ++at;
  } while (!starts_a_character(text, at));
  return at;
}

// One match: where it lies and what each group took (a null view for a
// group that took no part).
struct Found {
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<std::string_view> groups;
};

// Every match a replace-all takes, left to right: the leftmost match from
// where the last one ended; an empty match neither where the last one
// ended nor inside a character, and the search going on one character
// after it.
std::vector<Found> matches_to_replace(std::string_view text, const RE2& pattern,
                                      int group_count) {
  std::vector<Found> taken;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(group_count));
  std::size_t from = 0;
  while (from <= text.size() &&
         pattern.Match(text, from, text.size(), RE2::UNANCHORED, pieces.data(), group_count)) {
    Found found;
    found.start = static_cast<std::size_t>(pieces[0].data() - text.data());
    found.end = found.start + pieces[0].size();
    const bool empty = found.start == found.end;
    const bool right_after_last = !taken.empty() && taken.back().end == found.start;
    if (empty && (right_after_last || !starts_a_character(text, found.start))) {
      if (found.start == text.size()) break;
      from = next_character(text, found.start);
      continue;
    }
    for (const re2::StringPiece& piece : pieces) found.groups.emplace_back(piece.data(), piece.size());
    if (empty && found.end == text.size()) {
      taken.push_back(std::move(found));
      break;
    }
    from = empty ? next_character(text, found.end) : found.end;
    taken.push_back(std::move(found));
  }
  return taken;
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
  // A replacement without "$" needs no group but the whole match, which
  // RE2 finds faster alone.
  const int group_count =
      replacement.find('$') == std::string_view::npos ? 1 : 1 + pattern.NumberOfCapturingGroups();
  const std::vector<Found> matches = matches_to_replace(text, pattern, group_count);
  if (matches.empty()) return std::nullopt;
  std::string out;
  std::size_t kept_from = 0;
  for (const Found& found : matches) {
    out.append(text.substr(kept_from, found.start - kept_from));
    expand_replacement(replacement, pattern, found.groups, out);
    kept_from = found.end;
  }
  out.append(text.substr(kept_from));
  return out;
}

std::string replace_all_matches(std::string_view text, const RE2& pattern,
                                std::string_view replacement) {
  std::optional<std::string> replaced = replace_matches_if_any(text, pattern, replacement);
  return replaced ? std::move(*replaced) : std::string(text);
}

void expand_replacement(std::string_view replacement, const RE2& pattern,
                        std::span<const std::string_view> groups, std::string& out) {
  re2::StringPiece rest(replacement.data(), replacement.size());
  re2::StringPiece dollars, braced, bare;
  for (;;) {
    const char* const before = rest.data();
    if (!RE2::FindAndConsume(&rest, reference_syntax(), &dollars, &braced, &bare)) break;
    // FindAndConsume leaves `rest` after the reference; the plain text
    // before it runs up to the reference's "$".
    const std::size_t reference_size = 1 + (dollars.data() ? dollars.size()
                                            : braced.data() ? braced.size() + 2
                                                            : bare.size());
    out.append(before, static_cast<std::size_t>(rest.data() - before) - reference_size);
    if (dollars.data()) {
      out += '$';
      continue;
    }
    const re2::StringPiece name = braced.data() ? braced : bare;
    if (auto group = group_named(std::string_view(name.data(), name.size()), pattern,
                                 groups.size())) {
      out.append(groups[*group]);
    }
  }
  out.append(rest.data(), rest.size());
}

bool partial_match(std::string_view text, const RE2& pattern) {
  return RE2::PartialMatch(text, pattern);
}

}  // namespace qf::test::re2_rules
