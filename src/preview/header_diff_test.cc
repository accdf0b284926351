/*
 * Checks each stage of the header diff against short text forms of its result. compact flattens
 * diff lines, lines_of builds them from a string of marks so that hunks can be tested without any
 * headers, and hunk_heads reduces hunks to their numbers. The last test runs all three stages
 * together and compares the full output. Table cases name themselves through SCOPED_TRACE, so a
 * failure says which one it was.
 */
#include "src/preview/header_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf::preview {
namespace {

// The diff lines as "-text", "+text" and " text", joined with "|".
std::string compact(const std::vector<DiffLine>& lines) {
  std::string out;
  for (const DiffLine& line : lines) {
    // Each line adds at least its mark, so `out` is empty only before the first one, even when a
    // header line is empty.
    if (!out.empty()) out += '|';
    out += static_cast<char>(line.mark);
    out += line.text;
  }
  return out;
}

// Each character is cast straight to DiffMark, whose values are the characters themselves, so
// `marks` may hold only ' ', '-' and '+'. The text is the line's index, which keeps the lines
// distinct.
std::vector<DiffLine> lines_of(std::string_view marks) {
  std::vector<DiffLine> lines;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    lines.push_back({static_cast<DiffMark>(marks[i]), std::to_string(i)});
  }
  return lines;
}

// Writes both counts every time, where the rendered form leaves out a count of 1. The number in
// brackets is the hunk's own line count: a kept line counts once there but in both ranges, so
// "-1,4 +1,4 (5)" is three kept lines, one removed and one added.
std::string hunk_heads(const std::vector<DiffHunk>& hunks) {
  std::string out;
  for (const DiffHunk& hunk : hunks) {
    out += "-" + std::to_string(hunk.before_start) + "," + std::to_string(hunk.before_count) +
           " +" + std::to_string(hunk.after_start) + "," + std::to_string(hunk.after_count) + " (" +
           std::to_string(hunk.lines.size()) + ")";
    out += ';';
  }
  return out;
}

TEST(DiffHeaders, ComparesWholeHeaders) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
    const char* expected;
  };
  // The folded case changes only its second line, yet all three lines must come out removed and
  // then added. In the case with X and M no header text is shared before D, so both old headers
  // precede the new one. An empty header appears as a mark with nothing after it.
  const Case kCases[] = {
      {"identical", {"A: 1", "B: 2"}, {"A: 1", "B: 2"}, " A: 1| B: 2"},
      {"removed in the middle", {"A: 1", "X: x", "B: 2"}, {"A: 1", "B: 2"}, " A: 1|-X: x| B: 2"},
      {"folded header rewritten whole",
       {"A: 1", "Received: from a\r\n\tby mx1\r\n\tfor b", "B: 2"},
       {"A: 1", "Received: from a\r\n\tby mail\r\n\tfor b", "B: 2"},
       " A: 1|-Received: from a|-\tby mx1|-\tfor b|+Received: from a|+\tby mail|+\tfor b| B: 2"},
      {"rewritten next to removed, old before new",
       {"X: x", "M: <vexio-1>", "D: d"},
       {"M: <msg-1>", "D: d"},
       "-X: x|-M: <vexio-1>|+M: <msg-1>| D: d"},
      {"everything removed", {"A: 1", "B: 2"}, {}, "-A: 1|-B: 2"},
      {"from nothing", {}, {"A: 1"}, "+A: 1"},
      {"empty header line kept as a line",
       {"A: 1", "", "B: 2"},
       {"A: 1", "", "B: 3"},
       " A: 1| |-B: 2|+B: 3"},
      {"repeated names matched by text",
       {"R: 1", "R: 2", "R: 3"},
       {"R: 1", "R: two", "R: 3"},
       " R: 1|-R: 2|+R: two| R: 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(diff_headers(c.before, c.after)), c.expected);
  }
}

TEST(DiffHeaders, LongestCommonPartIsKept) {
  // A greedy walk would drop B and C to keep D early; the shortest script
  // keeps B and C and trades D instead.
  const std::vector<std::string> before = {"A", "D", "B", "C", "E"};
  // A and E are matched as common head and tail, so only D B C against B C D reaches the table.
  const std::vector<std::string> after = {"A", "B", "C", "D", "E"};
  EXPECT_EQ(compact(diff_headers(before, after)), " A|-D| B| C|+D| E");
}

TEST(DiffHeaders, TooLargeMiddleComesOutWhole) {
  const std::vector<std::string> before = {"H", "a", "x", "b", "T"};
  const std::vector<std::string> after = {"H", "a2", "x", "b2", "T"};
  // Three by three headers between the common head and tail: 9 pairs.
  EXPECT_EQ(compact(diff_headers(before, after, 9)), " H|-a|+a2| x|-b|+b2| T");
  // One pair under the need, x is removed and added again although both blocks have it. H and T
  // are still kept, because the ends are matched before the limit is applied.
  EXPECT_EQ(compact(diff_headers(before, after, 8)), " H|-a|-x|-b|+a2|+x|+b2| T");
}

TEST(MakeHunks, ContextAndJoining) {
  struct Case {
    const char* name;
    const char* marks;  // one character per line: ' ', '-' or '+'
    std::size_t context;
    const char* expected;
  };
  const Case kCases[] = {
      {"no change", "     ", 3, ""},
      {"change at the top", "-+    ", 3, "-1,4 +1,4 (5);"},
      {"change at the bottom", "     -", 3, "-3,4 +3,3 (4);"},
      {"far apart: two hunks", "-        -", 3, "-1,4 +1,3 (4);-7,4 +6,3 (4);"},
      {"six kept lines apart: one hunk", "-      -", 3, "-1,8 +1,6 (8);"},
      {"seven kept lines apart: two hunks", "-       -", 3, "-1,4 +1,3 (4);-6,4 +5,3 (4);"},
      {"pure addition names the line before", "  +  ", 0, "-2,0 +3,1 (1);"},
      {"addition to an empty block", "+", 3, "-0,0 +1,1 (1);"},
      {"removal of the whole block", "--", 3, "-1,2 +0,0 (2);"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hunk_heads(make_hunks(lines_of(c.marks), c.context)), c.expected);
  }
}

TEST(RenderUnifiedDiff, PlainAndColoured) {
  // The middle header carries an ESC sequence, which must come out as visible text and not as a
  // control character.
  const std::vector<std::string> before = {"A: 1", "X-Mailer: Tess\x1b[2Jmark", "B: 2"};
  const std::vector<std::string> after = {"A: 1", "B: 2"};
  const std::vector<DiffHunk> hunks = make_hunks(diff_headers(before, after));

  EXPECT_EQ(render_unified_diff(hunks, "m (before)", "m (after)", false),
            "--- m (before)\n"
            "+++ m (after)\n"
            "@@ -1,3 +1,2 @@\n"
            " A: 1\n"
            "-X-Mailer: Tess\\x1b[2Jmark\n"
            " B: 2\n");
  // The only ESC characters expected are those of the colour codes: the one from the message stays
  // escaped inside the red line, and the kept lines have none.
  EXPECT_EQ(render_unified_diff(hunks, "m (before)", "m (after)", true),
            "\x1b[1m--- m (before)\x1b[0m\n"
            "\x1b[1m+++ m (after)\x1b[0m\n"
            "\x1b[36m@@ -1,3 +1,2 @@\x1b[0m\n"
            " A: 1\n"
            "\x1b[31m-X-Mailer: Tess\\x1b[2Jmark\x1b[0m\n"
            " B: 2\n");
  // No hunks give no text at all, not even the two label lines.
  EXPECT_EQ(render_unified_diff({}, "a", "b", true), "");
}

}  // namespace
}  // namespace qf::preview
