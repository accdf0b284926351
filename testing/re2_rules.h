// The pattern side of the rewrite rules on RE2: the built-in patterns
// compiled with RE2's default options, a replace-all loop with "$"
// expansion and the X-Mailer rule's partial-match test, written from what
// the rules promise (src/rewrite/rewrite_rules.h) and sharing no code with
// them: references are read by a pattern of their syntax, matches are
// gathered first and the text is rebuilt from them. It is the yardstick
// that the PCRE2 rules are checked against (fuzz/engine_diff_fuzz.cc, the
// engine tests) and measured against (bench/engine_bench.cc). Safe to call
// from any thread.
#pragma once

#include <re2/re2.h>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qf::test::re2_rules {

// The three built-in patterns compiled by RE2.
struct Re2Patterns {
  std::unique_ptr<RE2> received;
  std::unique_ptr<RE2> message_id;
  std::unique_ptr<RE2> x_mailer;
};

// Reveals the three built-in patterns and compiles each with RE2's
// default options (UTF-8, leftmost-first), as the rules did.
[[nodiscard]] std::expected<Re2Patterns, std::string> compile_builtin_patterns();

// Every non-overlapping match of `pattern` in `text`, left to right,
// replaced by `replacement` expanded for that match; nullopt when there is
// no match at all. An empty match inserts the replacement and moves on by
// one character; none is taken inside a character or where the previous
// match ended.
std::optional<std::string> replace_matches_if_any(std::string_view text, const RE2& pattern,
                                                  std::string_view replacement);

// The same, giving back `text` itself when nothing matched.
std::string replace_all_matches(std::string_view text, const RE2& pattern,
                                std::string_view replacement);

// Appends `replacement` to `out` with "$" references expanded against
// `groups`: "$$", "$name" or "$12", "${...}"; an unknown group or one that
// did not take part inserts nothing; a "$" without a reference stays.
void expand_replacement(std::string_view replacement, const RE2& pattern,
                        std::span<const std::string_view> groups, std::string& out);

// The X-Mailer rule's test: does `pattern` match anywhere in `text`?
bool partial_match(std::string_view text, const RE2& pattern);

}  // namespace qf::test::re2_rules
