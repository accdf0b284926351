/*
 * Checks the line numbers found in a header block and the full text of the warning made from them.
 * Both tests run a table of blocks through one function and compare the whole result, so a change
 * in numbering, punctuation or quoting shows up. The blocks mix CR LF, bare LF and stray CRs,
 * since line ends decide what counts as a line.
 */
#include "src/preview/non_header_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf::preview {
namespace {

using Numbers = std::vector<std::size_t>;

TEST(NonHeaderLines, LinesThatBeginAHeaderWithoutAColon) {
  struct Case {
    const char* name;
    std::string block;
    Numbers expected;
  };
  const Case kCases[] = {
      {"headers only, folded", "Subject: a\r\n\tlong one\r\nTo: b", {}},
      {"a colon on a continuation line still counts for nothing",
       "Subject: a\r\nHello Anna,\r\n see: below",
       {2}},
      {"the whole file taken as header block",
       "From: a\nTo: b\nHello Anna,\nthe figures: attached.\n-- \nJonas\n",
       {3, 5, 6}},
      {"a CR alone is part of its line, not its end", "Subject: a\rb\r\nno colon\r", {2}},
      {"the first line counts even when it starts with a blank", " folded\r\nTo: b", {1}},
      {"an empty line inside the block", "Subject: a\r\n\nTo: b", {2}},
      {"no trailing line after the last LF", "Subject: a\n", {}},
      {"empty block", "", {}},
  };
  for (const Case& c : kCases) {
    // Names the table row in a failure message; EXPECT_EQ does not stop the loop, so the later
    // rows are still tried.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(non_header_lines(c.block), c.expected);
  }
}

TEST(NonHeaderWarning, ListsTheFirstLinesAndQuotesOne) {
  struct Case {
    const char* name;
    std::string block;
    std::optional<std::string> expected;
  };
  // Spelled out instead of built from kNonHeaderWarning, so that a change of the wording has to be
  // made here too.
  const std::string kPrefix =
      "no blank line before the body? these lines will be rewritten as headers: ";
  const Case kCases[] = {
      {"none", "Subject: a\r\nTo: b", std::nullopt},
      {"one", "Subject: a\r\nHello Anna,\r\nTo: b",
       kPrefix + "line 2; line 2 reads \"Hello Anna,\""},
      {"two", "Subject: a\nHi\nthere", kPrefix + "lines 2 and 3; line 2 reads \"Hi\""},
      {"five", "S: a\n1\n2\n3\n4\n5", kPrefix + "lines 2, 3, 4, 5 and 6; line 2 reads \"1\""},
      {"more than are listed", "S: a\n1\n2\nx: y\n3\n4\n5\n6\n7",
       kPrefix + "lines 2, 3, 5, 6, 7 and 2 more; line 2 reads \"1\""},
      {"an empty line", "S: a\r\n\r\nmore", kPrefix + "lines 2 and 3; line 2 reads \"\""},
      // 58 ASCII bytes, then a 3-byte character that would end at byte 61.
      {"a long line is cut before a character it would split",
       "S: a\n" + std::string(58, 'x') + "\xe2\x82\xac and more",
       kPrefix + "line 2; line 2 reads \"" + std::string(58, 'x') + "...\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a block without such lines must give nullopt, not an empty string.
    EXPECT_EQ(non_header_warning(c.block), c.expected);
  }
}

}  // namespace
}  // namespace qf::preview
