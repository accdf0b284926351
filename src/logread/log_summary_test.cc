/*
 * Feeds log lines to a LogSummarizer and checks the LogSummary that finish returns. The fixture
 * collects lines in lines_, each with the stamp_ of that moment, and summarize then runs them
 * through as one uncompressed file. Lines of a known kind are built by the helper's own functions,
 * so a test also fails when their wording and the parser drift apart. Covered are counts and
 * grouping, the span, gaps, start-ups, the bounds on kept texts, names and examples, and the time
 * range of each file; the last of these drives a LogSummarizer directly, as it needs several
 * files.
 */
#include "src/logread/log_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/rewrite/message_log.h"
#include "src/service/service_log.h"

namespace qf::logread {
namespace {

// Builds the layout that parse_log_line takes for an entry: stamp, level and message, one space
// apart. Bare words pushed without it are read as a continuation.
std::string entry(std::string_view stamp, LogLevel level, std::string_view message) {
  return std::string(stamp) + " " + std::string(log_level_name(level)) + " " +
         std::string(message);
}

LogSummary summarize(const std::vector<std::string>& lines, SummaryOptions options = {}) {
  LogSummarizer summarizer(std::move(options));
  summarizer.begin_file("quillon-filter.log", false);
  for (const std::string& line : lines) summarizer.add_line(line);
  // finish can be called only on an rvalue, hence the move; the summarizer is not used after it.
  return std::move(summarizer).finish();
}

// NameCount has no operator==, so the lists are compared as pairs. Comparing whole vectors checks
// the order as well.
std::vector<std::pair<std::string, std::uint64_t>> pairs(const std::vector<NameCount>& names) {
  std::vector<std::pair<std::string, std::uint64_t>> list;
  for (const NameCount& name : names) list.emplace_back(name.name, name.count);
  return list;
}

// The lines the helper writes for one message of each outcome, as its own
// functions word them.
class LogSummaryTest : public testing::Test {
 protected:
  LogSummaryTest() {
    // A RuleEvent's hostname_pair is an index into this list: 0 stands for mx1.corp and 1 for
    // mx2.corp. Both lead to the same new name, so the old one alone tells the pairs apart.
    settings_.hostname_map = {{"mx1.corp", "mail.example"}, {"mx2.corp", "mail.example"}};
  }

  void message(std::vector<std::string_view> messages, LogLevel level = LogLevel::Info) {
    for (std::string_view text : messages) lines_.push_back(entry(stamp_, level, text));
  }
  void debug(const RuleEvent& event) {
    // The event carries just the pair's index, while the line spells out the host names, so
    // rule_event needs the settings.
    lines_.push_back(entry(stamp_, LogLevel::Debug, log_text::rule_event(event, settings_).text));
  }
  void error(std::string_view text) { lines_.push_back(entry(stamp_, LogLevel::Error, text)); }
  void warn(std::string_view text) { lines_.push_back(entry(stamp_, LogLevel::Warn, text)); }
  void info(std::string_view text) { lines_.push_back(entry(stamp_, LogLevel::Info, text)); }
  // A line as the helper logs it, at its kind's level.
  void add(const LogMessage& line) {
    // The parser is given the level along with the text, so the line must carry the level that
    // belongs to its kind.
    lines_.push_back(entry(stamp_, log_line_format(line.kind).level, line.text));
  }

  RewriteSettings settings_;
  // Goes into each line added until a test changes it. Lines that share a stamp have no gap
  // between them.
  std::string stamp_ = "2026-12-21 08:00:00";
  std::vector<std::string> lines_;
};

TEST_F(LogSummaryTest, CountsEachOutcomeRuleAndFailure) {
  const RuleEvent strip{.kind = RuleKind::StripHeader, .header_name = "x-tessmark-id"};
  const RuleEvent host1{.kind = RuleKind::Hostname, .header_name = "received", .hostname_pair = 0};
  // Logged twice in each rewritten message, while host1 is logged once in all. That gives the
  // names different counts and so one possible order.
  const RuleEvent host2{.kind = RuleKind::Hostname, .header_name = "to", .hostname_pair = 1};
  const FileError missing{2, "No such file or directory"};
  // Rewritten twice, with rules; then one of every other outcome.
  for (int i = 0; i < 2; ++i) {
    add(log_text::processing("/q/r"));
    debug(strip);
    debug(host2);
    debug(host2);
    add(log_text::modifications_applied(3));
    add(log_text::rewritten("/q/r"));
  }
  // Stands after one message is rewritten and before the next is taken up: a rule line is counted
  // wherever it appears.
  debug(host1);
  add(log_text::processing("/q/u"));
  add(log_text::no_changes());
  add(log_text::processing("/q/d"));
  add(log_text::modifications_applied(2));
  add(log_text::dry_run());
  add(log_text::processing("/q/n"));
  add(log_text::not_utf8(Utf8Error{4, 1}));
  add(log_text::processing("/q/c"));
  add(log_text::cr_only("/q/c"));
  add(log_text::processing("/q/h"));
  add(log_text::no_headers("/q/h"));
  for (const char* path : {"/q/gone1", "/q/gone2"}) {
    add(log_text::processing(path));
    add(log_text::read_failed(path, missing));
  }
  add(log_text::processing("/q/denied"));
  add(log_text::read_failed("/q/denied", FileError{13, "Permission denied"}));
  add(log_text::processing("/q/w"));
  add(log_text::modifications_applied(1));
  add(log_text::write_failed("/q/w", FileError{28, "No space left on device"}));
  add(log_text::processing("/q/m"));
  add(log_text::match_failed("/q/m", MatchError{"match limit exceeded"}));
  add(log_text::processing("/q/big"));
  add(log_text::out_of_memory("/q/big"));
  add(make_log_message(LogKind::FilterNotInstalled,
                       {"seccomp_load: Invalid argument (os error 22)"}));
  // The parser knows neither this text nor the next, so both count as unknown, but only the ERROR
  // line enters failures() and forms a group.
  error("A failure of no known text");
  warn("A warning of no known text");
  // Has no stamp or level, so it adds to lines and continued and to no other count.
  lines_.push_back("a second line of the message before");

  const LogSummary summary = summarize(lines_);
  const LogCounts& c = summary.counts;
  EXPECT_EQ(c.lines, lines_.size());
  EXPECT_EQ(c.continued, 1u);
  // 2 rewritten, 5 that ended without a failure (unchanged, dry run and three skips), 3 read
  // failures, and one each of write, pattern-search and memory failure.
  EXPECT_EQ(c.messages, 13u);
  EXPECT_EQ(c.rewritten, 2u);
  EXPECT_EQ(c.unchanged, 1u);
  EXPECT_EQ(c.dry_run, 1u);
  EXPECT_EQ(c.skipped_not_utf8, 1u);
  EXPECT_EQ(c.skipped_cr_only, 1u);
  EXPECT_EQ(c.skipped_no_headers, 1u);
  EXPECT_EQ(c.read_failures, 3u);
  EXPECT_EQ(c.write_failures, 1u);
  EXPECT_EQ(c.pattern_search_failures, 1u);
  EXPECT_EQ(c.filter_not_installed, 1u);
  EXPECT_EQ(c.other_errors, 1u);
  EXPECT_EQ(c.other_warnings, 1u);
  EXPECT_EQ(c.unknown, 2u);
  EXPECT_EQ(c.memory_failures, 1u);
  // 3 read failures and one each of write, pattern search, memory, filter and other error. The
  // unknown warning is not among them.
  EXPECT_EQ(c.failures(), 8u);
  // 3 + 3 from the rewritten messages, 2 from the dry run and 1 from the message whose write
  // failed: the number is added whatever became of the file.
  EXPECT_EQ(c.modifications, 9u);
  // Three rule lines in each of the two rewritten messages, and host1.
  EXPECT_EQ(c.rule_lines, 7u);

  // The kinds leave the header out, so the 4 lines for "to" and the 1 for "received" make HOSTNAME
  // 5.
  EXPECT_EQ(pairs(summary.rule_kinds),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"HOSTNAME", 5}, {"STRIP", 2}}));
  EXPECT_EQ(pairs(summary.rules),
            (std::vector<std::pair<std::string, std::uint64_t>>{
                {"HOSTNAME in to", 4}, {"STRIP: x-tessmark-id", 2}, {"HOSTNAME in received", 1}}));
  EXPECT_EQ(pairs(summary.hostname_pairs),
            (std::vector<std::pair<std::string, std::uint64_t>>{
                {"mx2.corp -> mail.example", 4}, {"mx1.corp -> mail.example", 1}}));

  // Grouped by kind and reason, the largest group first, every line kept.
  ASSERT_EQ(summary.failures.size(), 7u);
  const FailureGroup& first = summary.failures.front();
  EXPECT_EQ(first.kind, "read failure");
  EXPECT_EQ(first.reason, "No such file or directory (os error 2)");
  EXPECT_EQ(first.count, 2u);
  const std::vector<std::string> gone_lines = {
      entry(stamp_, LogLevel::Error, log_text::read_failed("/q/gone1", missing).text),
      entry(stamp_, LogLevel::Error, log_text::read_failed("/q/gone2", missing).text)};
  EXPECT_EQ(first.examples, gone_lines);
  std::vector<std::pair<std::string, std::string>> groups;
  for (const FailureGroup& group : summary.failures) groups.emplace_back(group.kind, group.reason);
  // After the group of two, the six groups of one line each stand in order of kind and then
  // reason, the map's order.
  EXPECT_EQ(groups, (std::vector<std::pair<std::string, std::string>>{
                        {"read failure", "No such file or directory (os error 2)"},
                        {"memory failure", "out of memory"},
                        {"other error", "A failure of no known text"},
                        {"pattern-search failure", "match limit exceeded"},
                        {"read failure", "Permission denied (os error 13)"},
                        {"system-call filter not installed",
                         "seccomp_load: Invalid argument (os error 22)"},
                        {"write failure", "No space left on device (os error 28)"}}));
}

TEST_F(LogSummaryTest, SinceLeavesOutTheEarlierLinesAndTheirContinuations) {
  // One second before the span; the new lines are stamped exactly `since`, which shows that the
  // bound itself is in.
  stamp_ = "2026-12-20 23:59:59";
  add(log_text::processing("/q/old"));
  add(log_text::read_failed("/q/old", FileError{2, "No such file or directory"}));
  lines_.push_back("continuation of an old line");
  stamp_ = "2026-12-21 00:00:00";
  add(log_text::processing("/q/new"));
  add(log_text::no_changes());
  lines_.push_back("continuation of a new line");

  const LogSummary summary = summarize(lines_, {.since = "2026-12-21 00:00:00"});
  EXPECT_EQ(summary.first_timestamp, "2026-12-21 00:00:00");
  // The two new entries and their continuation. The old continuation is left out with the entry it
  // follows.
  EXPECT_EQ(summary.counts.lines, 3u);
  EXPECT_EQ(summary.counts.messages, 1u);
  EXPECT_EQ(summary.counts.unchanged, 1u);
  EXPECT_EQ(summary.counts.failures(), 0u);
  EXPECT_TRUE(summary.failures.empty());
}

TEST_F(LogSummaryTest, GapsAreTimesWithoutALineLongerThanTheLimit) {
  // From 08:10:00 to 08:20:01 is 601 seconds, a gap. The line of zeros is passed over, so 08:20:05
  // is measured from 08:20:01: 4 seconds, no gap.
  for (const char* stamp : {"2026-12-21 08:00:00", "2026-12-21 08:10:00",  // exactly the limit
                            "2026-12-21 08:20:01",                         // one second more
                            "0000-00-00 00:00:00",  // no time: neither ends nor opens a gap
                            "2026-12-21 08:20:05", "2026-12-22 09:00:00"}) {
    stamp_ = stamp;
    add(log_text::no_changes());
  }
  const LogSummary summary = summarize(lines_, {.gap_limit_seconds = 600});
  ASSERT_EQ(summary.gaps.size(), 2u);
  EXPECT_EQ(summary.gaps[0].from, "2026-12-21 08:10:00");
  EXPECT_EQ(summary.gaps[0].to, "2026-12-21 08:20:01");
  EXPECT_EQ(summary.gaps[0].seconds, 601);
  // The second gap opens at the last line with a real time.
  EXPECT_EQ(summary.gaps[1].from, "2026-12-21 08:20:05");
  EXPECT_EQ(summary.gaps[1].to, "2026-12-22 09:00:00");
  // From 08:20:05 to 09:00:00 on the next day: one day plus 40 minutes, less 5 seconds.
  EXPECT_EQ(summary.gaps[1].seconds, 86400 + 2400 - 5);
}

// Header names come from the messages and may be as long as a message: the
// texts a summary keeps are cut, while what is counted stays whole.
TEST_F(LogSummaryTest, KeepsOnlyTheStartOfAVeryLongText) {
  // Three times the limit, so the x added below lies far past the cut and the two names become
  // one.
  const std::string long_name(3 * kMaxKeptTextBytes, 'h');
  debug({.kind = RuleKind::Hostname, .header_name = long_name, .hostname_pair = 0});
  debug({.kind = RuleKind::Hostname, .header_name = long_name + "x", .hostname_pair = 0});
  add(log_text::read_failed("/q/" + long_name, FileError{2, "No such file or directory"}));

  const LogSummary summary = summarize(lines_);
  EXPECT_EQ(summary.counts.rule_lines, 2u);
  ASSERT_EQ(summary.rules.size(), 1u);  // the two names differ only past the cut
  // Only the header name is cut; the words "HOSTNAME in " come on top of the limit.
  EXPECT_EQ(summary.rules[0].name,
            "HOSTNAME in " + long_name.substr(0, kMaxKeptTextBytes) + std::string(kCutMark));
  EXPECT_EQ(summary.rules[0].count, 2u);
  ASSERT_EQ(summary.failures.size(), 1u);
  // The reason comes from the parsed message, not from the cut line, so the long path in front
  // does not push it out.
  EXPECT_EQ(summary.failures[0].reason, "No such file or directory (os error 2)");
  ASSERT_EQ(summary.failures[0].examples.size(), 1u);
  // The line is cut as a whole, stamp and level included, so it comes to exactly 4096 + 6 bytes.
  EXPECT_EQ(summary.failures[0].examples[0].size(), kMaxKeptTextBytes + kCutMark.size());
}

TEST_F(LogSummaryTest, ListsEachStartUpAndWhetherTheRunBeforeEndedInSilence) {
  // No entry comes before this one, so it cannot follow a silent end.
  add(make_log_message(LogKind::StartUp, {"1.0.0"}));
  add(log_text::protocol_line("1 QUIT"));
  add(log_text::quit_received());
  stamp_ = "2026-12-21 09:00:00";
  add(make_log_message(LogKind::StartUp, {"1.0.1"}));
  add(log_text::protocol_line("1 FILE /q/a"));
  // Counts both as a command and as a cut one; with "1 QUIT" and "1 FILE /q/a" that makes 3
  // commands, 1 of them cut.
  add(log_text::cut_protocol_line("2 FILE /q/aaaa", 65536));
  add(log_text::processing("/q/a"));  // and then nothing: killed
  stamp_ = "2026-12-21 09:05:00";
  // The line before is a Processing line, not an exit, so this start-up is the one silent end.
  add(make_log_message(LogKind::StartUp, {"1.0.1"}));
  // Standard input closing is an exit just as QUIT is, which makes 2 exits.
  add(log_text::stdin_closed());

  const LogSummary summary = summarize(lines_);
  EXPECT_EQ(summary.counts.start_ups, 3u);
  EXPECT_EQ(summary.counts.exits, 2u);
  EXPECT_EQ(summary.counts.silent_ends, 1u);
  EXPECT_EQ(summary.counts.commands, 3u);
  EXPECT_EQ(summary.counts.cut_commands, 1u);
  ASSERT_EQ(summary.start_ups.size(), 3u);
  struct Expected {
    const char* timestamp;
    const char* version;
    bool after_silent_end;
  };
  const Expected kExpected[] = {{"2026-12-21 08:00:00", "1.0.0", false},
                                {"2026-12-21 09:00:00", "1.0.1", false},
                                {"2026-12-21 09:05:00", "1.0.1", true}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(summary.start_ups[i].timestamp, kExpected[i].timestamp);
    EXPECT_EQ(summary.start_ups[i].version, kExpected[i].version);
    // The name that summarize gave to begin_file.
    EXPECT_EQ(summary.start_ups[i].file, "quillon-filter.log");
    EXPECT_EQ(summary.start_ups[i].after_silent_end, kExpected[i].after_silent_end);
  }
}

// One message that strips thousands of distinct headers adds only a few of
// their names; the rules of the messages after it are still listed by
// name, and the counts by kind stay exact.
TEST_F(LogSummaryTest, OneMessagesFloodOfNamesLeavesRoomForTheOthers) {
  add(log_text::processing("/q/flood"));
  // More names than the whole list may hold: without the bound per message, this one message would
  // fill it and send the later rules to kOthersName.
  const std::size_t flood = kMaxDistinctNames + 100;
  for (std::size_t i = 0; i < flood; ++i) {
    debug({.kind = RuleKind::StripHeader, .header_name = "x-junk-" + std::to_string(i)});
  }
  add(log_text::modifications_applied(flood));
  add(log_text::rewritten("/q/flood"));
  for (int message = 0; message < 3; ++message) {
    // The Processing line starts a new allowance; without it, the first use of each rule below
    // would fall under kFloodName.
    add(log_text::processing("/q/m"));
    debug({.kind = RuleKind::StripHeader, .header_name = "x-tessmark-id"});
    debug({.kind = RuleKind::Hostname, .header_name = "received", .hostname_pair = 0});
    add(log_text::modifications_applied(2));
    add(log_text::rewritten("/q/m"));
  }

  const LogSummary summary = summarize(lines_);
  EXPECT_EQ(pairs(summary.rule_kinds),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"STRIP", flood + 3},
                                                                {"HOSTNAME", 3}}));
  ASSERT_GE(summary.rules.size(), 3u);
  EXPECT_EQ(summary.rules[0].name, kFloodName);
  // 10100 names less the 64 that were listed: 10036.
  EXPECT_EQ(summary.rules[0].count, flood - kMaxNewNamesPerMessage);
  // The 64 listed names, kFloodName, and the two rules of the later messages.
  EXPECT_EQ(summary.rules.size(), kMaxNewNamesPerMessage + 3);
  std::uint64_t tessmark = 0, received = 0;
  // The two rules are looked up by name, as their place in the list does not matter here.
  for (const NameCount& rule : summary.rules) {
    if (rule.name == "STRIP: x-tessmark-id") tessmark = rule.count;
    if (rule.name == "HOSTNAME in received") received = rule.count;
  }
  EXPECT_EQ(tessmark, 3u);
  EXPECT_EQ(received, 3u);
}

// A failure group keeps its first few lines as examples and counts all.
TEST_F(LogSummaryTest, FailureGroupsKeepAFewExamplesAndTheWholeCount) {
  const FileError missing{2, "No such file or directory"};
  // The paths differ but the reason does not, so the 50 lines fall into one group.
  for (int i = 0; i < 50; ++i) {
    add(log_text::read_failed("/q/" + std::to_string(i), missing));
  }
  const LogSummary summary = summarize(lines_);
  ASSERT_EQ(summary.failures.size(), 1u);
  EXPECT_EQ(summary.failures[0].count, 50u);
  // The examples are the first three lines in the order they were fed, stamp and level included.
  const std::vector<std::string> first(lines_.begin(), lines_.begin() + kFailureExamples);
  EXPECT_EQ(summary.failures[0].examples, first);
}

// Each file's first and last entry is noted as it is read; lines before a
// file's first entry continue the previous file's last one.
TEST_F(LogSummaryTest, NotesEachFilesFirstAndLastEntry) {
  LogSummarizer summarizer({});
  summarizer.begin_file("old.log.1.gz", true);
  summarizer.add_line(entry("2026-12-20 08:00:00", LogLevel::Info, log_text::no_changes().text));
  summarizer.add_line(entry("2026-12-20 09:00:00", LogLevel::Info, log_text::no_changes().text));
  // The next file begins without a line in between, so this one stays in the list with empty
  // timestamps.
  summarizer.begin_file("empty.log", false);
  summarizer.begin_file("new.log", false);
  // These come before the first entry of new.log. in_span_ is still true from old.log.1.gz, since
  // begin_file leaves it alone, so both lines are counted, and neither sets a timestamp.
  summarizer.add_continuations(2, 1);
  summarizer.add_line(entry("2026-12-21 08:00:00", LogLevel::Info, log_text::no_changes().text));
  const LogSummary summary = std::move(summarizer).finish();
  ASSERT_EQ(summary.files.size(), 3u);
  EXPECT_EQ(summary.files[0].name, "old.log.1.gz");
  EXPECT_TRUE(summary.files[0].compressed);
  EXPECT_EQ(summary.files[0].first_timestamp, "2026-12-20 08:00:00");
  EXPECT_EQ(summary.files[0].last_timestamp, "2026-12-20 09:00:00");
  EXPECT_EQ(summary.files[1].first_timestamp, "");
  EXPECT_EQ(summary.files[2].first_timestamp, "2026-12-21 08:00:00");
  // Three entries and two continuations; the one cut line is among the continuations.
  EXPECT_EQ(summary.counts.lines, 5u);
  EXPECT_EQ(summary.counts.continued, 2u);
  EXPECT_EQ(summary.counts.cut, 1u);
}

}  // namespace
}  // namespace qf::logread
