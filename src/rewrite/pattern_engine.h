// The regular-expression engine of the rewrite rules: PCRE2's 8-bit
// library, interpreted. Its JIT is left out: every message compiles its
// patterns anew, and on header-sized texts compiling machine code costs
// more than it saves.
//
// What is set, and why:
// - PCRE2_UTF at compile time: patterns and texts are UTF-8 and are read
//   character by character, and case-insensitive matching folds Unicode
//   simple case variants, so (?i)k also matches U+212A KELVIN SIGN and
//   (?i)s U+017F LATIN SMALL LETTER LONG S. This is the one option that
//   gives a pattern its meaning, and it is the meaning the rules have
//   always had. PCRE2_UCP is not set: case folding does not need it, and it
//   would make \w, \d, \s and \b match beyond ASCII.
// - PCRE2_NO_START_OPTIMIZE, only for a pattern whose fixed first or last
//   code unit is a letter or a byte of a multi-byte character. For such a
//   code unit PCRE2 looks up both letter cases with memchr at the start of
//   every search and remembers nothing from one search to the next, so a
//   replace loop over a long text that holds only one of the cases scans
//   to the end for the other on every match: quadratic time. Without the
//   start-up search the time is linear. It changes speed only: the option
//   alters results only for patterns with backtracking verbs such as
//   (*COMMIT) or callouts, which the rules' patterns do not use. Every other
//   pattern keeps the start-up search, which is what makes a header
//   without a match cheap. Whether a text needs the option is told by a
//   first compile, after which it is compiled again; each thread remembers
//   the last 8 texts that needed it, so that such a text met again is
//   compiled once, with it.
// - PCRE2_NO_UTF_CHECK when compiling and on every search: the pattern, and
//   the whole text once before its first search, are checked with the
//   program's own UTF-8 check, which is several times faster than the
//   engine's. Left to the engine, the check of the text would run again on
//   every search of a replace loop, which makes the loop quadratic. Speed
//   only: text that is not UTF-8 is refused all the same.
// - The match and depth limits of a search are raised to their maximum
//   (see MatchLimits), so that no header is cut off however long it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

// The engine's own types, declared here so that its header and its macros
// stay inside pattern_engine.cc.
struct pcre2_real_code_8;
struct pcre2_real_match_context_8;
struct pcre2_real_match_data_8;

namespace qf {

// How much backtracking one search may do before it fails with an error.
// The defaults are the largest the engine takes; tests set small ones to
// reach the error path.
struct MatchLimits {
  std::uint32_t match = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t depth = std::numeric_limits<std::uint32_t>::max();
};

// Why a pattern could not be compiled.
struct PatternError {
  // True when memory ran out: the pattern may be sound, and a later attempt
  // may succeed. Otherwise the pattern was refused.
  bool out_of_memory = false;
  std::string message;

  friend bool operator==(const PatternError&, const PatternError&) = default;
};

// A search that ended in an error rather than a match or none: a limit was
// reached, memory ran out, or the text is not UTF-8.
struct MatchError {
  std::string message;  // the engine's words, e.g. "match limit exceeded"

  friend bool operator==(const MatchError&, const MatchError&) = default;
};

// One compiled pattern. Searching it does not change it, so one pattern
// may be searched from several threads at once.
class MatchPattern {
 public:
  // Compiles `text` (see the top of this file for the options). The error
  // is the engine's message and the offset in the pattern it refers to, or
  // says that memory ran out.
  [[nodiscard]] static std::expected<MatchPattern, PatternError> compile(
      std::string_view text, const MatchLimits& limits = {});

  MatchPattern(MatchPattern&& other) noexcept;
  MatchPattern& operator=(MatchPattern&& other) noexcept;
  MatchPattern(const MatchPattern&) = delete;
  MatchPattern& operator=(const MatchPattern&) = delete;
  ~MatchPattern();

  // The number of groups a match has: the capturing groups and the whole
  // match, which is group 0.
  std::size_t group_count() const { return group_count_; }

  // The number of the group called `name`, or nullopt when there is none.
  std::optional<std::size_t> group_number(std::string_view name) const;

  // True when the pattern matches anywhere in `text`.
  [[nodiscard]] std::expected<bool, MatchError> matches_in(std::string_view text) const;

 private:
  friend class MatchSearch;
  MatchPattern(pcre2_real_code_8* code, pcre2_real_match_context_8* context);
  void reset() noexcept;

  pcre2_real_code_8* code_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;  // holds the limits
  std::size_t group_count_ = 0;
  // The byte every match starts with, when the engine says there is one
  // and it has no other case: a text without it from the search's start on
  // holds no match, which is told without a call into the engine.
  std::optional<char> first_byte_;
};

// The searches of one text with one pattern, each from a later offset, as
// a replace loop makes them. The first search checks that the whole text
// is UTF-8 and fails when it is not; the later ones rely on that.
class MatchSearch {
 public:
  // Reports the first `groups` groups of each match (1: the whole match).
  // REQUIRES: 1 <= groups <= pattern.group_count(); `pattern` and `text`
  // outlive the search.
  MatchSearch(const MatchPattern& pattern, std::string_view text, std::size_t groups);
  MatchSearch(const MatchSearch&) = delete;
  MatchSearch& operator=(const MatchSearch&) = delete;
  ~MatchSearch();

  // Looks for the leftmost match that starts at `from` or later; the text
  // before `from` is still seen by assertions such as \b. True when there
  // is one, and group() then tells where it is.
  // REQUIRES: `from` <= text size, at a character boundary.
  [[nodiscard]] std::expected<bool, MatchError> find(std::size_t from);

  // Group `index` of the last match found: a view into the text, or an
  // empty view with a null data pointer for a group that did not take
  // part. REQUIRES: the last find() returned true; index < groups.
  std::string_view group(std::size_t index) const;

 private:
  const MatchPattern& pattern_;
  std::string_view text_;
  pcre2_real_match_data_8* data_ = nullptr;
  bool borrowed_ = false;  // data_ is the thread's spare, not our own
  bool checked_ = false;   // the text was found to be UTF-8
};

}  // namespace qf
