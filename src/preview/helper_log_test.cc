/*
 * Checks the log reader one stage at a time: cutting text into entries, reading a header name and
 * an effect out of one rewrite line, merging those effects by name, and picking one path's section
 * out of a whole log. The expected hostname_pair values are positions in the shared kPairs, so its
 * order is part of the expectations. The section tests build their input with parse_helper_log, so
 * a change in parsing shows up there too.
 */
#include "src/preview/helper_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf::preview {
namespace {

// The positions 0, 1 and 2 are what the tests below expect in hostname_pair. Add new pairs at the
// end, or the expected numbers shift.
const std::vector<HostnamePair> kPairs = {
    {"mx1.corp.internal", "mail.example.com"},
    {"corp.internal", "example.com"},
    {"gw", "gw in dmz"},  // a "to" that holds " in "
};

TEST(ParseHelperLog, EntriesAndContinuationLines) {
  // The first line has no timestamp and no entry before it, so it must vanish. The last has no
  // line feed and must still become an entry.
  const std::string text =
      "stray text before the first entry\n"
      "2026-12-20 09:14:03 INFO Processing: /q/m1\n"
      "2026-12-20 09:14:03 DEBUG   STRIP: x-a\n"
      "2026-12-20 09:14:03 WARN two\n"
      "lines\n"
      "2026-12-20 09:14:03 ERROR \n"
      "2026-12-20 09:14:03 NOTICE not a level\n"
      "2026-12-20 09:14:04 INFO last, no LF";
  // The two blanks before STRIP stay in the message, since only one blank after the level
  // separates it. The empty ERROR message is an entry of its own, which is why the line joined to
  // it makes a message that starts with a line feed.
  const std::vector<LogEntry> expected = {
      {"INFO", "Processing: /q/m1"},
      {"DEBUG", "  STRIP: x-a"},
      {"WARN", "two\nlines"},
      // An unknown level is no entry: the line continues the one before.
      {"ERROR", "\n2026-12-20 09:14:03 NOTICE not a level"},
      {"INFO", "last, no LF"},
  };
  EXPECT_EQ(parse_helper_log(text), expected);
}

TEST(ClassifyRuleLine, NamesTheHeaderAndWhatHappened) {
  struct Case {
    const char* message;
    std::optional<std::string> header_name;
    bool removes;
    std::optional<std::size_t> pair;
  };
  // An empty header name and std::nullopt are different results: the first is a line that was
  // understood and names a header without a name, the second a line that was not understood. An
  // empty pair column on a HOSTNAME line means that no entry of kPairs fits, yet the header name
  // is still found.
  const Case kCases[] = {
      {"  STRIP: x-tessmark-queue-id", "x-tessmark-queue-id", true, {}},
      {"  STRIP: X-Mailer (Tessmark)", "x-mailer", true, {}},
      {"  REWRITE Received: TSM product -> (SMTP)", "received", false, {}},
      {"  REWRITE Message-ID: vexio- -> msg-", "message-id", false, {}},
      {"  REWRITE X-Mailer -> Mailer 1.0", "x-mailer", false, {}},
      {"  HOSTNAME: mx1.corp.internal -> mail.example.com in received", "received", false, 0},
      {"  HOSTNAME: corp.internal -> example.com in from", "from", false, 1},
      // The pair decides where the header name begins, not the last " in ".
      {"  HOSTNAME: gw -> gw in dmz in received", "received", false, 2},
      // A header with an empty name.
      {"  HOSTNAME: corp.internal -> example.com in ", "", false, 1},
      // No configured pair fits: the name follows the last " in ".
      {"  HOSTNAME: a -> b in to", "to", false, {}},
      {"  something else", std::nullopt, false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    const RuleLine rule = classify_rule_line(c.message, kPairs);
    // The text stays exactly as logged, capitals included; only header_name is turned to lower
    // case.
    EXPECT_EQ(rule.text, c.message);
    EXPECT_EQ(rule.header_name, c.header_name);
    EXPECT_EQ(rule.removes, c.removes);
    EXPECT_EQ(rule.hostname_pair, c.pair);
  }
}

TEST(ChangesByName, MergesLinesOfOneName) {
  // The REWRITE line spells the name "Received" and the HOSTNAME line "received"; both must land
  // under one key.
  const std::vector<RuleLine> rules = {
      classify_rule_line("  REWRITE Received: TSM product -> (SMTP)", kPairs),
      classify_rule_line("  HOSTNAME: corp.internal -> example.com in received", kPairs),
      classify_rule_line("  STRIP: X-Mailer (Tessmark)", kPairs),
      classify_rule_line("  unknown", kPairs),
  };
  const HeaderChanges changes = changes_by_name(rules);
  // Four lines give two names: two lines merge into received, one is x-mailer, and the unknown one
  // adds no key.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes.at("received").rewritten);
  EXPECT_FALSE(changes.at("received").removed);
  EXPECT_TRUE(changes.at("x-mailer").removed);
  EXPECT_FALSE(changes.at("x-mailer").rewritten);
}

// Five files, each ending in its own way: rewritten, unchanged, unreadable header block, failed
// write, and no ending at all. Adjacent literals without a line feed between them form one log
// line, as in the UTF-8 and write messages.
std::vector<LogEntry> sample_log() {
  return parse_helper_log(
      "2026-12-20 09:14:03 INFO IN: 2 FILE /q/m1\n"
      "2026-12-20 09:14:03 INFO Processing: /q/m1\n"
      "2026-12-20 09:14:03 DEBUG   STRIP: x-a\n"
      "2026-12-20 09:14:03 DEBUG   HOSTNAME: corp.internal -> example.com in from\n"
      "2026-12-20 09:14:03 INFO 2 header modification(s) applied\n"
      "2026-12-20 09:14:03 INFO File rewritten successfully: /q/m1\n"
      "2026-12-20 09:14:03 INFO IN: 3 FILE /q/m10\n"
      "2026-12-20 09:14:03 INFO Processing: /q/m10\n"
      "2026-12-20 09:14:03 INFO No changes needed\n"
      "2026-12-20 09:14:03 INFO IN: 4 FILE /q/m2\n"
      "2026-12-20 09:14:03 INFO Processing: /q/m2\n"
      "2026-12-20 09:14:03 WARN Header block is not valid UTF-8, skipping: "
      "invalid utf-8 sequence of 1 bytes from index 3\n"
      "2026-12-20 09:14:03 INFO IN: 5 FILE /q/m3\n"
      "2026-12-20 09:14:03 INFO Processing: /q/m3\n"
      "2026-12-20 09:14:03 DEBUG   STRIP: x-a\n"
      "2026-12-20 09:14:03 INFO 1 header modification(s) applied\n"
      "2026-12-20 09:14:03 ERROR Failed to write queue file /q/m3: No space left on device "
      "(os error 28)\n"
      "2026-12-20 09:14:03 INFO IN: 6 FILE /q/m4\n"
      "2026-12-20 09:14:03 INFO Processing: /q/m4\n"
      "2026-12-20 09:14:03 DEBUG   STRIP: x-a\n"
      "2026-12-20 09:14:03 INFO IN: 7 QUIT\n");
}

TEST(FindFileLog, TakesTheSectionOfOnePath) {
  const std::vector<LogEntry> log = sample_log();
  struct Case {
    const char* path;
    FileOutcome outcome;
    std::size_t count;
    std::size_t rules;
    const char* failure;
  };
  // The rules and the count are kept whatever the outcome. /q/m3 has one of each although its
  // write failed; /q/m4 has a rule but a count of 0, because the log stops before an "applied"
  // line.
  const Case kCases[] = {
      {"/q/m1", FileOutcome::Rewritten, 2, 2, ""},
      {"/q/m10", FileOutcome::NoChange, 0, 0, ""},  // not confused with /q/m1
      {"/q/m2", FileOutcome::Failed, 0, 0,
       "Header block is not valid UTF-8, skipping: invalid utf-8 sequence of 1 bytes from index 3"},
      {"/q/m3", FileOutcome::Failed, 1, 1,
       "Failed to write queue file /q/m3: No space left on device (os error 28)"},
      {"/q/m4", FileOutcome::NotLogged, 0, 1, ""},  // the helper stopped short
      {"/q/m5", FileOutcome::NotLogged, 0, 0, ""},  // never processed
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const FileLog file = find_file_log(log, c.path, kPairs);
    EXPECT_EQ(file.outcome, c.outcome);
    EXPECT_EQ(file.modification_count, c.count);
    EXPECT_EQ(file.rules.size(), c.rules);
    EXPECT_EQ(file.failure, c.failure);
  }
  const FileLog m1 = find_file_log(log, "/q/m1", kPairs);
  // Stops the test before rules[1] is read from a vector that is too short.
  ASSERT_EQ(m1.rules.size(), 2u);
  EXPECT_EQ(m1.rules[1].header_name, "from");
  EXPECT_EQ(m1.rules[1].hostname_pair, 1u);
}

// The first section says NoChange and the second Failed, so the outcome tells which one was read.
// No "IN:" line stands between them: the second "Processing:" alone ends the first section.
TEST(FindFileLog, LastRunOfAPathCounts) {
  const std::vector<LogEntry> log = parse_helper_log(
      "2026-12-20 09:14:03 INFO Processing: /q/m1\n"
      "2026-12-20 09:14:03 INFO No changes needed\n"
      "2026-12-20 09:14:04 INFO Processing: /q/m1\n"
      "2026-12-20 09:14:04 ERROR Failed to read queue file /q/m1: No such file or directory "
      "(os error 2)\n");
  EXPECT_EQ(find_file_log(log, "/q/m1", kPairs).outcome, FileOutcome::Failed);
}

}  // namespace
}  // namespace qf::preview
