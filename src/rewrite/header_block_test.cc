#include "src/rewrite/header_block.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "shared/src/text/text.h"

namespace qf {
namespace {

struct Expected {
  std::string name;
  std::string raw;

  friend bool operator==(const Expected&, const Expected&) = default;
};

std::vector<Expected> parsed(std::string_view block) {
  std::vector<Expected> out;
  for (const HeaderRecord& record : parse_header_block(block)) {
    EXPECT_FALSE(record.removed);
    EXPECT_FALSE(record.replacement.has_value());
    out.push_back({record.name, std::string(record.raw)});
  }
  EXPECT_EQ(count_headers(block), out.size());
  return out;
}

void PrintTo(const Expected& e, std::ostream* os) {
  *os << "{name=\"" << e.name << "\", raw=\"" << e.raw << "\"}";
}

// Each LF from places that go forward by small steps and now and then by
// more than the 64 bytes looked at in one go, in texts of every length up
// to a few windows: the same as the plain search from each place.
TEST(LineFeeds, FindsWhatThePlainSearchFinds) {
  std::mt19937 random(32);
  for (std::size_t size = 0; size < 260; ++size) {
    std::string text(size, 'a');
    for (char& c : text) {
      if (std::uniform_int_distribution<int>(0, 9)(random) == 0) c = '\n';
    }
    LineFeeds line_feeds(text);
    for (std::size_t from = 0; from <= size + 1;) {
      const std::size_t plain = std::string_view(text).find('\n', from);
      ASSERT_EQ(line_feeds.next(from), plain) << "size " << size << ", from " << from;
      from += std::uniform_int_distribution<std::size_t>(0, 4)(random) == 0
                  ? std::uniform_int_distribution<std::size_t>(60, 140)(random)
                  : std::uniform_int_distribution<std::size_t>(0, 3)(random) +
                        (plain == std::string_view::npos ? 1 : 0);
    }
  }
}

TEST(ParseHeaderBlock, SplitsFoldsAndNamesHeaders) {
  struct Case {
    const char* label;
    std::string block;
    std::vector<Expected> records;
  };
  const Case kCases[] = {
      // Lines, line endings and folding.
      {"empty block", "", {}},
      {"space and tab fold one header",
       "Subject: a\r\n b\r\n\tc\r\nTo: x",
       {{"subject", "Subject: a\r\n b\r\n\tc"}, {"to", "To: x"}}},
      {"LF and CR LF mixed, joined with CR LF", "A: 1\n 2\r\nB: 3\n",
       {{"a", "A: 1\r\n 2"}, {"b", "B: 3"}}},
      {"trailing LF gives no empty record", "A: 1\r\nB: 2\r\n", {{"a", "A: 1"}, {"b", "B: 2"}}},
      {"CR without LF stays in raw", "A: 1\r\nB: 2\r", {{"a", "A: 1"}, {"b", "B: 2\r"}}},
      {"CR inside a line stays", "A: 1\r2\n", {{"a", "A: 1\r2"}}},
      {"only the CR before LF is dropped", "A: 1\r\r\n", {{"a", "A: 1\r"}}},
      {"empty line is a record of its own", "A: 1\n\r\nB: 2",
       {{"a", "A: 1"}, {"", ""}, {"b", "B: 2"}}},
      {"a lone LF is one empty line", "\n", {{"", ""}}},
      {"blank line does not continue", "A: 1\r\n\r\n x: 2",
       {{"a", "A: 1"}, {"x", "\r\n x: 2"}}},
      {"leading continuation is a record", " x: 1\r\nA: 2",
       {{"x", " x: 1"}, {"a", "A: 2"}}},
      {"leading continuations group together", "\tx: 1\r\n y\r\nA: 2",
       {{"x", "\tx: 1\r\n y"}, {"a", "A: 2"}}},
      // Names.
      {"capitals are lower-cased", "X-MAILER: v", {{"x-mailer", "X-MAILER: v"}}},
      {"blanks around the name go", "  Received  : from x",
       {{"received", "  Received  : from x"}}},
      {"first colon ends the name", "A:b:c", {{"a", "A:b:c"}}},
      {"no colon: the whole trimmed line", "  Just Text \r\nB: 1",
       {{"just text", "  Just Text "}, {"b", "B: 1"}}},
      {"name found across the fold", "First\r\n  Second: v",
       {{"first\r\n  second", "First\r\n  Second: v"}}},
      {"Unicode white space trimmed", "\xC2\xA0Name\xE3\x80\x80: v",
       {{"name", "\xC2\xA0Name\xE3\x80\x80: v"}}},
      {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3: v",  // ΟΔΟΣ
       {{"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3: v"}}},
      {"lower case may grow", "\xC4\xB0: v",  // İ
       {{"i\xCC\x87", "\xC4\xB0: v"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parsed(c.block), c.records);
  }
}

// A record's name is made in the memory of the name it held before, and
// an ASCII name is lower-cased by a way of its own: whatever came before,
// each name must be exactly what the Unicode trimming and case mapping make
// of its text.
TEST(SetHeaderRecord, NameIsTheUnicodeOneWhateverTheRecordHeld) {
  const std::vector<std::string> kNames = {
      "Content-Transfer-Encoding", "X", "  To\t", "\x0b\x0cSubject\r", "MIXED-case_09", "",
      " ", "@[\\]^`{|}~AZaz\x7f",
      "X-Pr\xC3\xBC" "fung",          // ü, no case to map
      "\xC3\x84\xC3\x96\xC3\x9C-Kopf",  // ÄÖÜ
      "\xE2\x84\xAA" "elvin",         // KELVIN SIGN lower-cases to an ASCII k
      "\xE1\xBA\x9E",                 // capital sharp s
      "Name\xC2\xA0",                  // NO-BREAK SPACE, trimmed the Unicode way only
      "\xC2\x85Next",                  // NEXT LINE
      "Received", "Content-Language",  // eight and sixteen bytes
  };
  HeaderRecord record;
  // Forwards, then backwards: every name follows a longer and a shorter one.
  std::vector<std::string> order = kNames;
  order.insert(order.end(), kNames.rbegin(), kNames.rend());
  for (const std::string& name : order) {
    SCOPED_TRACE(name);
    const std::string block = name + ": v";
    const std::optional<HeaderSpan> span = HeaderCursor(block).next();
    ASSERT_TRUE(span.has_value());
    set_header_record(record, block, *span);
    EXPECT_EQ(record.name, to_lower(trim_white_space(name)));
  }
  EXPECT_EQ(record.name, "content-transfer-encoding");
}

TEST(ParseHeaderBlock, LongFoldedHeaderAndManyHeaders) {
  // One header folded over many lines stays one record.
  std::string folded = "Received: from a";
  for (int i = 0; i < 50000; ++i) folded += "\r\n\tby host" + std::to_string(i);
  const std::string folded_block = folded + "\r\n";
  const auto one = parse_header_block(folded_block);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "received");
  EXPECT_EQ(one[0].raw, folded);

  // Many short headers give one record each, in order.
  std::string block;
  for (int i = 0; i < 5000; ++i) block += "H" + std::to_string(i) + ": v\n";
  const auto many = parse_header_block(block);
  ASSERT_EQ(many.size(), 5000u);
  EXPECT_EQ(many[0].raw, "H0: v");
  EXPECT_EQ(many[4999].name, "h4999");
}

}  // namespace
}  // namespace qf
