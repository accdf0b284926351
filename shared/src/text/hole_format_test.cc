/*
 * Tests fill_holes, which writes values into the "{}" holes of a format, and match_holes, which
 * recovers them from the finished text. One table sends values through both and expects them back.
 * The other tests fix the edges: missing or surplus values, text that does not fit, and text that
 * could be split in several ways.
 */
#include "shared/src/text/hole_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf {
namespace {

using Values = std::vector<std::string>;

// Copies the pieces into owned strings so a result compares directly with Values; a failed match
// stays nullopt.
std::optional<Values> matched(std::string_view format, std::string_view text) {
  auto views = match_holes(format, text);
  if (!views) return std::nullopt;
  return Values(views->begin(), views->end());
}

TEST(HoleFormat, MatchReadsBackWhatFillWrote) {
  struct Case {
    const char* format;
    std::string_view a, b, c;
  };
  // A value containing the literal that follows its hole survives only in the last hole, hence
  // "limit, not: hit" in second place.
  const Case kCases[] = {
      {"no holes", "", "", ""},
      {"Processing: {}", "/q/a b", "", ""},
      {"Processing: {}", "", "", ""},                     // empty value
      {"{} header(s) applied", "12", "", ""},             // hole first
      {"{}", "anything: at all {}", "", ""},              // a value holding "{}"
      {"in {}, not: {}", "/q/x", "limit, not: hit", ""},  // later value holds the literal
      {"  H: {} -> {} in {}", "a.b", "c -> d", "to"},     // three holes
      {"({})", "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    const std::string text = fill_holes(c.format, {c.a, c.b, c.c});
    const auto values = matched(c.format, text);
    ASSERT_TRUE(values.has_value()) << text;
    const Values all{std::string(c.a), std::string(c.b), std::string(c.c)};
    // Unused fields are padding, so only as many as came back are compared: one for "({})".
    EXPECT_EQ(*values, Values(all.begin(), all.begin() + static_cast<long>(values->size())));
  }
}

TEST(HoleFormat, FillPutsValuesInAsTheyAre) {
  // An inserted "{}" is not filled again; "x" goes to the format's second hole.
  EXPECT_EQ(fill_holes("a {} b {}", {"{}", "x"}), "a {} b x");
  EXPECT_EQ(fill_holes("a {} b {}", {"1"}), "a 1 b ");  // missing value: empty hole
  EXPECT_EQ(fill_holes("plain", {"dropped"}), "plain");
}

TEST(HoleFormat, RejectsTextOfAnotherShape) {
  struct Case {
    const char* format;
    const char* text;
  };
  // "ab{}ba" needs at least four characters, and "aba" has three.
  const Case kCases[] = {
      {"no holes", "no holes!"},
      {"Processing: {}", "Processing:x"},
      {"Processing: {}", "processing: x"},        // letter case counts
      {"{} applied", "3 applied."},               // trailing literal must end the text
      {"a {} b {} c", "a 1 c"},                   // inner literal missing
      {"ab{}ba", "aba"},                          // anchors may not overlap
      {"x: {} -> {}", "x: only one"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(match_holes(c.format, c.text).has_value());
  }
}

TEST(HoleFormat, EarlierHolesTakeTheShortestValue) {
  EXPECT_EQ(matched("{}: {}", "a: b: c"), (Values{"a", "b: c"}));
  // The second hole stops at the first " in ", leaving "c in d" for the last.
  EXPECT_EQ(matched("{} -> {} in {}", "a -> b in c in d"), (Values{"a", "b", "c in d"}));
}

}  // namespace
}  // namespace qf
