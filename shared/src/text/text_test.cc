#include "shared/src/text/text.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <string>

namespace qf {
namespace {

TEST(ValidateUtf8, AcceptsWellFormedText) {
  const char* const kCases[] = {
      "", "plain ascii", "caf\xC3\xA9", "\xE2\x82\xAC euro", "\xF0\x9F\x93\xA7 mail",
      "\xF4\x8F\xBF\xBF",  // U+10FFFF, the last code point
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(validate_utf8(text).has_value());
  }
}

TEST(ValidateUtf8, ReportsFirstErrorWithMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::size_t offset;
    std::optional<std::uint8_t> length;  // nullopt: text ends mid-sequence
  };
  const Case kCases[] = {
      // Bytes that can never start a sequence are one byte long.
      {"hello\xFF", 5, 1},
      {"ab\x80" "cd", 2, 1},
      {"\xC0\xAF", 0, 1},              // overlong lead
      {"\xF5\x80\x80\x80", 0, 1},      // beyond U+10FFFF
      // A valid prefix cut short by a wrong byte counts the prefix.
      {"\xE2\x82" "A", 0, 2},
      {"x\xF0\x9F\x93" "y", 1, 3},
      {"\xE0\x80\x80", 0, 1},          // overlong three-byte form
      {"\xED\xA0\x80", 0, 1},          // surrogate U+D800
      {"\xF4\x90\x80\x80", 0, 1},      // U+110000
      // A valid prefix running into the end is incomplete.
      {"abcdefg\xE2\x82", 7, std::nullopt},
      {"\xF0\x9F\x93", 0, std::nullopt},
      {"\xC3", 0, std::nullopt},
      // A byte that cannot lead is invalid even at the very end.
      {"ok\xFF", 2, 1},
      {"ok\x80", 2, 1},
      // Only the first error counts.
      {"a\xC3\xA9\xFF\xFF", 3, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto result = validate_utf8(c.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().offset, c.offset);
    EXPECT_EQ(result.error().length, c.length);
  }
}

// Long runs of ASCII are checked several bytes at a time; an error or a
// multi-byte character must be found wherever it falls in such a run.
TEST(ValidateUtf8, FindsErrorsAtEveryOffsetOfLongText) {
  for (std::size_t at = 0; at < 40; ++at) {
    SCOPED_TRACE(at);
    EXPECT_TRUE(validate_utf8(std::string(at, 'a')).has_value());

    std::string text(48, 'a');
    text.replace(at, 2, "\xC3\xA9");  // a valid character first
    text[at + 5] = '\xFF';
    auto result = validate_utf8(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().offset, at + 5);
    EXPECT_EQ(result.error().length, 1);

    result = validate_utf8(std::string(at, 'a') + "\xE2\x82");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().offset, at);
    EXPECT_EQ(result.error().length, std::nullopt);
  }
}

TEST(ValidateUtf8, DescribesBothErrorForms) {
  EXPECT_EQ(describe_utf8_error({.offset = 5, .length = 1}),
            "invalid utf-8 sequence of 1 bytes from index 5");
  EXPECT_EQ(describe_utf8_error({.offset = 7, .length = std::nullopt}),
            "incomplete utf-8 byte sequence from index 7");
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case kCases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\x0B\x0C" "x\x0B", "x"},
      {"\xC2\xA0value\xC2\xA0", "value"},        // U+00A0 no-break space
      {"\xC2\x85" "a\xE1\x9A\x80", "a"},         // U+0085, U+1680
      {"\xE2\x80\x80\xE2\x80\x8A" "b", "b"},     // U+2000, U+200A
      {"c\xE2\x80\xA8\xE2\x80\xA9", "c"},        // U+2028, U+2029
      {"\xE2\x80\xAF" "d\xE2\x81\x9F\xE3\x80\x80", "d"},  // U+202F, U+205F, U+3000
      // Not White_Space: zero-width space, byte-order mark, U+180E.
      {"\xE2\x80\x8B" "e", "\xE2\x80\x8B" "e"},
      {"\xEF\xBB\xBF" "f ", "\xEF\xBB\xBF" "f"},
      {"\xE1\xA0\x8E" "g", "\xE1\xA0\x8E" "g"},
      {"in\xC2\xA0side", "in\xC2\xA0side"},
      {"\xC3\xA9 ", "\xC3\xA9"},                 // a two-byte letter stays
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

TEST(TrimWhiteSpace, AgreesWithIcuOnEveryCodePoint) {
  // Each code point alone must vanish exactly when ICU calls it White_Space.
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    char buffer[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, c);
    const std::string text(buffer, static_cast<std::size_t>(length));
    const bool vanished = trim_white_space(text).empty();
    ASSERT_EQ(vanished, is_white_space(static_cast<char32_t>(c))) << "U+" << std::hex << c;
  }
}

TEST(CaseMapping, UsesFullLanguageIndependentMappings) {
  struct Case {
    const char* text;
    const char* lower;
    const char* upper;
  };
  const Case kCases[] = {
      {"Brand_Name", "brand_name", "BRAND_NAME"},
      {"X-MAILER", "x-mailer", "X-MAILER"},
      // Final sigma: a capital sigma at the end of a word becomes ς.
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\xA3"},
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF", "\xCE\xA3\xCE\x9F"},
      // İ lower-cases to i with a combining dot in the root locale.
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},
      // ß upper-cases to SS: one character becomes two.
      {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},    // ﬁ ligature
      {"", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_lower(c.text), c.lower);
    EXPECT_EQ(to_upper(c.text), c.upper);
  }
}

TEST(CaseMapping, GrowsBeyondTheInitialBuffer) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "\xC3\x9F";  // 200 bytes of ß
  EXPECT_EQ(to_upper(text), std::string(200, 'S'));
}

TEST(EscapedText, EscapesWhatCanDriveATerminal) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string text;
    std::string log;       // escaped_text(text, EscapeFor::Log)
    std::string terminal;  // escaped_text(text, EscapeFor::Terminal)
    std::string lines;     // escaped_terminal_lines(text)
  };
  const Case kCases[] = {
      // Plain text, TAB, backslashes and non-ASCII letters stay.
      {"plain", "a\tb \\x1b \xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80",
       "a\tb \\x1b \xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80",
       "a\tb \\x1b \xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80",
       "a\tb \\x1b \xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"empty", "", "", "", ""},
      // C0 controls and DEL, NUL among them.
      {"title sequence", "X-Tessmark-\x1b]0;pwned\x07: v", "X-Tessmark-\\x1b]0;pwned\\x07: v",
       "X-Tessmark-\\x1b]0;pwned\\x07: v", "X-Tessmark-\\x1b]0;pwned\\x07: v"},
      {"CR, DEL, NUL", "a\rb\x7f"s + '\0' + "\x1f", "a\\x0db\\x7f\\x00\\x1f",
       "a\\x0db\\x7f\\x00\\x1f", "a\\x0db\\x7f\\x00\\x1f"},
      // An LF: kept in a log only before a blank (a folded header).
      {"folded", "x-a\r\n b\n\tc", "x-a\\x0d\n b\n\tc", "x-a\\x0d\\x0a b\\x0a\tc",
       "x-a\\x0d\n b\n\tc"},
      {"bare LF", "a\nb\n", "a\\x0ab\\x0a", "a\\x0ab\\x0a", "a\nb\n"},
      // C1 controls as characters: their code point.
      {"U+009B, U+009D, U+0080",
       "a\xc2\x9b"
       "b\xc2\x9d\xc2\x80",
       "a\\x9bb\\x9d\\x80", "a\\x9bb\\x9d\\x80", "a\\x9bb\\x9d\\x80"},
      {"U+00A0 is no control", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
      // Direction controls: only a terminal has them escaped.
      {"bidi",
       "a\xe2\x80\xae"
       "b\xe2\x81\xa6\xe2\x80\xaa\xe2\x81\xa9\xe2\x80\xad",
       "a\xe2\x80\xae"
       "b\xe2\x81\xa6\xe2\x80\xaa\xe2\x81\xa9\xe2\x80\xad",
       "a\\u202eb\\u2066\\u202a\\u2069\\u202d", "a\\u202eb\\u2066\\u202a\\u2069\\u202d"},
      {"next to bidi", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa"},
      // Ill-formed UTF-8: a log escapes the bytes an 8-bit terminal reads
      // as C1 controls, a terminal every byte.
      {"lone 0x9b", "a\x9b[2Jb", "a\\x9b[2Jb", "a\\x9b[2Jb", "a\\x9b[2Jb"},
      {"lone 0xff and 0xa0", "\xff\xa0", "\xff\xa0", "\\xff\\xa0", "\\xff\\xa0"},
      {"cut sequence", "\xe2\x82x\xe2\x82", "\xe2\\x82x\xe2\\x82", "\\xe2\\x82x\\xe2\\x82",
       "\\xe2\\x82x\\xe2\\x82"},
      {"overlong C1", "\xc1\x9b", "\xc1\\x9b", "\\xc1\\x9b", "\\xc1\\x9b"},
      {"surrogate", "\xed\xa0\x80", "\xed\xa0\\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escaped_text(c.text, EscapeFor::Log), c.log);
    EXPECT_EQ(escaped_text(c.text, EscapeFor::Terminal), c.terminal);
    EXPECT_EQ(escaped_terminal_lines(c.text), c.lines);
  }
}

// Whatever the input, the output holds no byte a terminal acts on.
TEST(EscapedText, LeavesNoControlByteInAnyOutput) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::string all_pairs = [] {
    std::string text;
    for (int a = 0x80; a < 0x100; ++a) {
      for (int b = 0x80; b < 0xC0; ++b) text += {static_cast<char>(a), static_cast<char>(b), 'z'};
    }
    return text;
  }();
  for (const std::string& text : {every_byte, all_pairs}) {
    for (const EscapeFor where : {EscapeFor::Log, EscapeFor::Terminal}) {
      const std::string out = escaped_text(text, where);
      for (std::size_t i = 0; i < out.size(); ++i) {
        const auto byte = static_cast<unsigned char>(out[i]);
        ASSERT_FALSE(byte < 0x20 && byte != '\t') << i;
        ASSERT_NE(byte, 0x7F) << i;
        ASSERT_FALSE(out.compare(i, 2, "\xc2\x9b") == 0) << i;
      }
      if (where == EscapeFor::Terminal) {
        EXPECT_TRUE(validate_utf8(out).has_value());
      }
    }
  }
}

}  // namespace
}  // namespace qf
