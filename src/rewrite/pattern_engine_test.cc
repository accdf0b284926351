#include "src/rewrite/pattern_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/rewrite/match_patterns.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/rewrite/rewrite_rules_internal.h"
#include "testing/re2_rules.h"

namespace qf {
namespace {

MatchPattern compiled(std::string_view text, const MatchLimits& limits = {}) {
  auto pattern = MatchPattern::compile(text, limits);
  EXPECT_TRUE(pattern.has_value()) << text << ": " << (pattern ? "" : pattern.error().message);
  if (!pattern) std::abort();
  return std::move(*pattern);
}

std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

char32_t code_point_of(std::string_view utf8) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(utf8[i]) & 0xFF; };
  switch (utf8.size()) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

// Every Unicode scalar value once, in order.
const std::string& all_characters() {
  static const std::string text = [] {
    std::string out;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (c < 0xD800 || c > 0xDFFF) out += utf8_of(c);
    }
    return out;
  }();
  return text;
}

std::set<char32_t> pcre2_matches(const MatchPattern& pattern, std::string_view text) {
  std::set<char32_t> found;
  MatchSearch search(pattern, text, 1);
  for (std::size_t from = 0;;) {
    const auto matched = search.find(from);
    EXPECT_TRUE(matched.has_value());
    if (!matched || !*matched) break;
    const std::string_view match = search.group(0);
    found.insert(code_point_of(match));
    from = static_cast<std::size_t>(match.data() - text.data()) + match.size();
  }
  return found;
}

std::set<char32_t> re2_matches(const RE2& pattern, std::string_view text) {
  std::set<char32_t> found;
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&rest, pattern, &match)) found.insert(code_point_of(match));
  return found;
}

// The case-insensitive built-in patterns are made of these letters. Which
// characters each one matches under (?i) is what RE2 has always matched,
// found here by searching every character there is: its two ASCII cases,
// and for k and s one more each. PCRE2 must match exactly the same.
TEST(CaseFolding, EveryLetterMatchesWhatItAlwaysMatched) {
  struct Case {
    char letter;
    std::set<char32_t> matches;
  };
  const Case kCases[] = {
      {'t', {U'T', U't'}},
      {'e', {U'E', U'e'}},
      {'s', {U'S', U's', U'\u017F'}},  // LATIN SMALL LETTER LONG S
      {'m', {U'M', U'm'}},
      {'a', {U'A', U'a'}},
      {'r', {U'R', U'r'}},
      {'k', {U'K', U'k', U'\u212A'}},  // KELVIN SIGN
      {'K', {U'K', U'k', U'\u212A'}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(1, c.letter));
    const std::string text = std::string("(?i)") + c.letter;
    const RE2 re2_pattern(text);
    ASSERT_TRUE(re2_pattern.ok());
    // The group makes RE2 report the match, not only that there is one.
    const RE2 re2_capturing("(" + text + ")");
    EXPECT_EQ(re2_matches(re2_capturing, all_characters()), c.matches);
    EXPECT_EQ(pcre2_matches(compiled(text), all_characters()), c.matches);
  }
}

// The same on the built-in patterns themselves, in both engines.
TEST(CaseFolding, BuiltInPatternsMatchTheUnicodeCaseVariants) {
  const auto pcre2 = compile_match_patterns();
  ASSERT_TRUE(pcre2.has_value()) << pcre2.error().message;
  const auto re2 = test::re2_rules::compile_builtin_patterns();
  ASSERT_TRUE(re2.has_value()) << re2.error();
  struct Case {
    const char* text;
    bool matches;
  };
  const Case kCases[] = {
      {"(Te\u017F\u017Fmar\u212A PRO)", true},
      {"(TE\u017FSMAR\u212A)", true},
      {"(tessmar\u212A)", true},
      {"(te\u00DFmark)", false},        // sharp s is not "ss"
      {"(tessmar\u03BA)", false},       // Greek kappa is not k
      {"(tessmar\uFF4B)", false},       // fullwidth k
      {"(t\u0435ssmark)", false},       // Cyrillic ie
      {"(tessmark\u0130\u0131)", true},  // anything but parentheses inside
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string received = std::string("Received: by x ") + c.text;
    const std::string x_mailer = std::string("X-Mailer: ") + (c.text + 1);
    EXPECT_EQ(pcre2->received->matches_in(received).value(), c.matches);
    EXPECT_EQ(test::re2_rules::partial_match(received, *re2->received), c.matches);
    EXPECT_EQ(pcre2->x_mailer->matches_in(x_mailer).value(), c.matches);
    EXPECT_EQ(test::re2_rules::partial_match(x_mailer, *re2->x_mailer), c.matches);
  }
}

// The options set for PCRE2 change no meaning: classes and assertions
// stay ASCII as in RE2, "." stops only at LF, and matches never cut a
// character. Each pattern is replaced through both engines' loops.
TEST(EngineOptions, PatternsMeanWhatTheyMeantInRe2) {
  const char* const kPatterns[] = {
      "\\w+", "\\d", "\\s+", "\\b", "\\B", ".", "[[:alpha:]]+", "(?i)[a-z]+", "[^a]", "x*",
      "(?i)\u00E9", "(?i)stra\u00DFe",
  };
  const char* const kTexts[] = {
      "caf\u00E9 na\u00EFve \u0663\u0664 \u00C9t\u00E9",
      "tab\tnbsp\u00A0em\u2003line\r\nend",
      "STRASSE Stra\u00DFe STRA\u1E9EE",
      "\xF0\x9F\x98\x80" "a" "\xF0\x9F\x98\x80",
      "",
  };
  for (const char* pattern_text : kPatterns) {
    const MatchPattern pcre2 = compiled(pattern_text);
    const RE2 re2(pattern_text);
    ASSERT_TRUE(re2.ok()) << pattern_text;
    for (const char* text : kTexts) {
      SCOPED_TRACE(std::string(pattern_text) + " on " + text);
      EXPECT_EQ(replace_all_matches(text, pcre2, "[$0]").value(),
                test::re2_rules::replace_all_matches(text, re2, "[$0]"));
    }
  }
}

// A pattern whose start-up search is turned off is known by its text on
// the thread that met it, and compiled with the option at once from then
// on: the second compile must give what the first gave. (*COMMIT) at the
// start shows whether the search is on: with it the match is looked for
// from the first byte it may start with, without it the pattern commits
// at the first byte of the text. Texts that differ only at their ends do
// not share a decision; a long text is remembered like a short one, and
// texts pushed out by later ones are compiled twice as before, to the
// same ends.
TEST(MatchPattern, CompilingATextAgainGivesTheSamePattern) {
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  };
  const Case kCases[] = {
      {"(?i)mark", "MAR\u212A", true},  // KELVIN SIGN: UTF stays on
      {"(*COMMIT)<-a", "x<-a", false},   // last code unit a letter: search off
      {"(*COMMIT)<-", "x<-", true},      // no letter: the search finds "<"
      {"(*COMMIT)<-a-", "x<-a-", true},
      {"(?i)(*COMMIT)" + std::string(300, 'a'), "x" + std::string(300, 'a'), false},
  };
  const auto check = [](const Case& c, const std::string& when) {
    SCOPED_TRACE(c.pattern.substr(0, 20) + ", " + when);
    EXPECT_EQ(compiled(c.pattern).matches_in(c.text).value(), c.matches);
  };
  for (const char* when : {"first compile", "second compile"}) {
    for (const Case& c : kCases) check(c, when);
  }
  for (char letter = 'b'; letter <= 'i'; ++letter) {
    check({std::string("(?i)(*COMMIT)") + letter, std::string("x") + letter, false}, "filler");
  }
  for (const Case& c : kCases) check(c, "after eight others");
}

TEST(MatchPattern, GroupsByNumberAndName) {
  const MatchPattern pattern = compiled("(?P<word>[a-z]+)(-)?(?<num>\\d+)");
  EXPECT_EQ(pattern.group_count(), 4u);
  EXPECT_EQ(pattern.group_number("word"), 1u);
  EXPECT_EQ(pattern.group_number("num"), 3u);
  EXPECT_EQ(pattern.group_number("nosuch"), std::nullopt);
  EXPECT_EQ(pattern.group_number(std::string_view("word\0", 5)), std::nullopt);

  const std::string text = "ab12";
  MatchSearch search(pattern, text, 4);
  ASSERT_TRUE(search.find(0).value());
  EXPECT_EQ(search.group(0), "ab12");
  EXPECT_EQ(search.group(1), "ab");
  EXPECT_EQ(search.group(2).data(), nullptr);  // did not take part
  EXPECT_EQ(search.group(3), "12");
  // Fewer groups asked for than the pattern has: the whole match still comes.
  MatchSearch whole(pattern, text, 1);
  ASSERT_TRUE(whole.find(1).value());
  EXPECT_EQ(whole.group(0), "b12");
  EXPECT_FALSE(whole.find(4).value());
}

TEST(MatchPattern, RefusedPatternsSayWhy) {
  const auto unclosed = MatchPattern::compile("(a");
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_NE(unclosed.error().message.find("at offset 2"), std::string::npos)
      << unclosed.error().message;
  EXPECT_FALSE(unclosed.error().out_of_memory);
  EXPECT_TRUE(MatchPattern::compile(std::string_view()).has_value());  // the empty pattern
  const auto not_utf8 = MatchPattern::compile("a\xFF");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_TRUE(not_utf8.error().message.starts_with("pattern is not UTF-8"))
      << not_utf8.error().message;
  EXPECT_FALSE(not_utf8.error().out_of_memory);
}

// A search that cannot be made is an error, never "no match".
TEST(MatchPattern, FailedSearchesAreErrors) {
  const MatchPattern word = compiled("a");
  const auto not_utf8 = word.matches_in("a\xC3");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_TRUE(not_utf8.error().message.starts_with("text is not UTF-8")) << not_utf8.error().message;
  EXPECT_FALSE(replace_all_matches("b\xFF", word, "x").has_value());

  // Each repetition of the group is a step back for the engine.
  const std::string text(1000, 'a');
  const MatchPattern limited = compiled("(?:a|b)*c", {.match = 100});
  const auto over_limit = limited.matches_in(text);
  ASSERT_FALSE(over_limit.has_value());
  EXPECT_EQ(over_limit.error().message, "match limit exceeded");
  const MatchPattern shallow = compiled("(?:a|b)*c", {.depth = 100});
  EXPECT_FALSE(shallow.matches_in(text).has_value());
  EXPECT_FALSE(compiled("(?:a|b)*c").matches_in(text).value());
}

// A pattern whose matches all start with one byte that has no other case
// is answered without the engine where the text lacks that byte: the
// answers must be the engine's, letters and UTF-8 errors included.
TEST(MatchSearch, SearchesFromEveryOffsetAnswerAsTheEngine) {
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<int> match_starts;  // where find(from) finds a match, by from; -1 none
  };
  const Case kCases[] = {
      {R"(\(a)", "(a (a", {0, 3, 3, 3, -1}},
      {R"((?i)\(tessmark[^()]*\))", "x(TESSMARK 1) (te", {1, 1, -1, -1, -1, -1}},
      {"<vexio-", "<vexio-<vexio-", {0, 7, 7, 7}},
      {R"((?<=x)\()", "(x(", {2, 2, 2, -1}},
      {R"(a|\()", "b(ba", {1, 1, 3, 3, -1}},  // no one first byte
      {"(?i)k", "\xE2\x84\xAA" "k", {0, 3, 3, 3, -1}},  // a letter: KELVIN SIGN too
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pattern);
    const MatchPattern pattern = compiled(c.pattern);
    const std::string_view text = c.text;
    for (std::size_t from = 0; from < c.match_starts.size() && from <= text.size(); ++from) {
      SCOPED_TRACE(from);
      MatchSearch search(pattern, text, 1);
      const auto found = search.find(from);
      ASSERT_TRUE(found.has_value());
      const int start =
          *found ? static_cast<int>(search.group(0).data() - text.data()) : -1;
      EXPECT_EQ(start, c.match_starts[from]);
    }
  }
  const auto not_utf8 = compiled(R"(\(a)").matches_in("b\xFF");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_TRUE(not_utf8.error().message.starts_with("text is not UTF-8"));
}

}  // namespace
}  // namespace qf
