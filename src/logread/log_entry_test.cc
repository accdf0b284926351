/*
 * Checks the log line parser from three sides: splitting lines, counting seconds and naming
 * messages. The message tests build their input with the same functions and formats that write the
 * log, so a change of wording on one side alone shows up as a wrong kind or wrong values. Most
 * checks run over a table in a loop, with the input put into the trace so that a failure names its
 * row. Results are views, so each test keeps the source text alive while it compares them.
 */
#include "src/logread/log_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/src/text/hole_format.h"
#include "src/rewrite/message_log.h"
#include "src/rewrite/queue_file.h"
#include "src/sandbox/syscall_filter.h"
#include "src/service/service_log.h"

namespace qf::logread {
namespace {

using Values = std::vector<std::string>;

// Covers accepted lines and near misses. Each near miss that begins with a date departs from the
// form in one place: an unknown level, no space after the level, a second space before it, or a
// 'T' between date and time.
TEST(ParseLogEntry, TakesTheWritersLineApart) {
  struct Case {
    std::string_view line;
    bool entry;
    // Not compared when `entry` is false; such rows fill them with placeholders.
    std::string_view timestamp, message;
    LogLevel level;
  };
  // In the DEBUG row three spaces follow the level: one is the separator and the other two stay in
  // the message, so indentation written by the helper survives.
  const Case kCases[] = {
      {"2026-12-21 08:05:03 INFO Processing: /q/a", true, "2026-12-21 08:05:03",
       "Processing: /q/a", LogLevel::Info},
      {"2026-12-21 08:05:03 DEBUG   STRIP: x-a", true, "2026-12-21 08:05:03", "  STRIP: x-a",
       LogLevel::Debug},
      {"2026-12-21 08:05:03 WARN ", true, "2026-12-21 08:05:03", "", LogLevel::Warn},
      // The writer's stamp for a time it could not convert is still an entry.
      {"0000-00-00 00:00:00 ERROR x", true, "0000-00-00 00:00:00", "x", LogLevel::Error},
      // Lines of a message that held a line feed, and damaged lines.
      {"second line of a message", false, "", "", LogLevel::Info},
      {"2026-12-21 08:05:03 NOTICE x", false, "", "", LogLevel::Info},
      {"2026-12-21 08:05:03 INFO", false, "", "", LogLevel::Info},
      {"2026-12-21 08:05:03  INFO x", false, "", "", LogLevel::Info},
      {"2026-12-21T08:05:03 INFO x", false, "", "", LogLevel::Info},
      {"", false, "", "", LogLevel::Info},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const auto entry = parse_log_entry(c.line);
    // Stops the whole test on a mismatch, so the lines below dereference `entry` only when the row
    // expects one and it is there.
    ASSERT_EQ(entry.has_value(), c.entry);
    if (!entry) continue;
    EXPECT_EQ(entry->timestamp, c.timestamp);
    EXPECT_EQ(entry->level, c.level);
    EXPECT_EQ(entry->message, c.message);
  }
}

// Comparing an optional with a number also fails when the optional is empty; the differences
// dereference instead and so rely on valid stamps.
TEST(TimestampSeconds, CountsCalendarSeconds) {
  EXPECT_EQ(timestamp_seconds("1970-01-01 00:00:00"), 0);
  // 11017 days * 86400 + 1 second. March 1 of a year divisible by 400 is where the era computation
  // starts a new era.
  EXPECT_EQ(timestamp_seconds("2000-03-01 00:00:01"), 951868801);
  // Across a month end, a leap day and a year end.
  EXPECT_EQ(*timestamp_seconds("2024-03-01 00:00:00") - *timestamp_seconds("2024-02-28 23:59:59"),
            86401);
  // Five seconds up to midnight and five after it, although the year, month and day all change.
  EXPECT_EQ(*timestamp_seconds("2027-01-01 00:00:05") - *timestamp_seconds("2026-12-31 23:59:55"),
            10);
  // The last one lacks a time and fails on its shape; the others have the right shape and fail on
  // a field out of range.
  for (const char* bad : {"0000-00-00 00:00:00", "2026-13-01 00:00:00", "2026-12-00 10:00:00",
                          "2026-12-01 24:00:00", "2026-12-01 10:60:00", "2026-12-01"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(timestamp_seconds(bad).has_value());
  }
}

// Each text the helper writes, made by the helper's own function, is read
// back as its kind with the values that went in, also when a value holds
// the words around it.
TEST(ClassifyMessage, ReadsBackEveryTextTheHelperWrites) {
  RewriteSettings settings;
  // The settings hold arrows, brackets and trailing spaces on purpose, since such characters could
  // be taken for the fixed words of a text.
  settings.brand_name = "Brand (x) -> y";
  settings.messageid_prefix = "id- -> ";
  settings.xmailer_replacement = "Mailer 2";
  // The rows for host names choose a pair by its index: 0 is the plain one, 1 the one whose names
  // contain " -> " and " in ".
  settings.hostname_map = {{"mx1.corp", "mail.example"}, {"a -> b", "c in d"}};
  // A nonzero code is expected back as "(os error 13)" after the reason, while code 0 marks an
  // error of the program's own whose text stands alone.
  const FileError denied{13, "Permission denied"};
  const FileError own{0, "file changed: not written"};

  struct Case {
    // Owns the text: the views that classify_message returns point into this string, which lives
    // as long as the table.
    std::string message;
    LogLevel level;
    LineKind kind;
    Values values;
  };
  // The StripXMailer row also guards the order of the table of known texts: were the general strip
  // text tried first, this row would come back as StripHeader with a value. In the row for pair 1
  // the first value ends at the first " -> " and the second at the first " in ", which leaves "d
  // in to" for the last.
  const Case kCases[] = {
      {log_text::protocol_line("2 FILE /q/a b"), LogLevel::Info, LineKind::Command,
       {"2 FILE /q/a b"}},
      {log_text::protocol_line(""), LogLevel::Info, LineKind::Command, {""}},
      {log_text::cut_protocol_line("2 FILE /q/aaa", 70000), LogLevel::Warn, LineKind::CutCommand,
       {"70000", "2 FILE /q/aaa"}},
      {log_text::quit_received(), LogLevel::Info, LineKind::Quit, {}},
      {log_text::stdin_closed(), LogLevel::Info, LineKind::InputClosed, {}},
      {fill_holes(log_text::kBanner, {"0.9.1"}), LogLevel::Info, LineKind::StartUp, {"0.9.1"}},
      {log_text::processing("/q/a b"), LogLevel::Info, LineKind::Processing, {"/q/a b"}},
      {log_text::processing("/q/Processing: x"), LogLevel::Info, LineKind::Processing,
       {"/q/Processing: x"}},
      {log_text::read_failed("/q/a", denied), LogLevel::Error, LineKind::ReadFailed,
       {"/q/a", "Permission denied (os error 13)"}},
      {log_text::read_failed("/q/a", own), LogLevel::Error, LineKind::ReadFailed,
       {"/q/a", "file changed: not written"}},
      {log_text::not_utf8(Utf8Error{7, 1}), LogLevel::Warn, LineKind::NotUtf8,
       {describe_utf8_error(Utf8Error{7, 1})}},
      {log_text::cr_only("/q/c"), LogLevel::Warn, LineKind::CrOnly, {"/q/c"}},
      {log_text::no_headers("/q/e"), LogLevel::Warn, LineKind::NoHeaders, {"/q/e"}},
      {log_text::no_changes(), LogLevel::Info, LineKind::NoChanges, {}},
      {log_text::modifications_applied(12), LogLevel::Info, LineKind::Modifications, {"12"}},
      {log_text::dry_run(), LogLevel::Info, LineKind::DryRun, {}},
      {log_text::match_failed("/q/m", MatchError{"match limit exceeded"}), LogLevel::Error,
       LineKind::MatchFailed, {"/q/m", "match limit exceeded"}},
      {log_text::write_failed("/q/w", FileError{28, "No space left on device"}), LogLevel::Error,
       LineKind::WriteFailed, {"/q/w", "No space left on device (os error 28)"}},
      {log_text::rewritten("/q/r"), LogLevel::Info, LineKind::Rewritten, {"/q/r"}},
      {log_text::out_of_memory("/q/big"), LogLevel::Error, LineKind::OutOfMemory, {"/q/big"}},
      {log_text::rule_event({.kind = RuleKind::StripHeader, .header_name = "x-tessmark-id"},
                            settings),
       LogLevel::Debug, LineKind::StripHeader, {"x-tessmark-id"}},
      {log_text::rule_event({.kind = RuleKind::StripXMailer, .header_name = "x-mailer"},
                            settings),
       LogLevel::Debug, LineKind::StripXMailer, {}},
      {log_text::rule_event({.kind = RuleKind::BrandReceived, .header_name = "received"},
                            settings),
       LogLevel::Debug, LineKind::BrandReceived, {"Brand (x) -> y"}},
      {log_text::rule_event({.kind = RuleKind::MessageIdPrefix, .header_name = "message-id"},
                            settings),
       LogLevel::Debug, LineKind::MessageIdPrefix, {"id- -> "}},
      {log_text::rule_event({.kind = RuleKind::ReplaceXMailer, .header_name = "x-mailer"},
                            settings),
       LogLevel::Debug, LineKind::ReplaceXMailer, {"Mailer 2"}},
      {log_text::rule_event(
           {.kind = RuleKind::Hostname, .header_name = "received", .hostname_pair = 0}, settings),
       LogLevel::Debug, LineKind::Hostname, {"mx1.corp", "mail.example", "received"}},
      // A pair whose names hold the words between them: the earlier value
      // is the shortest, so the split is wrong but the kind still right.
      {log_text::rule_event({.kind = RuleKind::Hostname, .header_name = "to", .hostname_pair = 1},
                            settings),
       LogLevel::Debug, LineKind::Hostname, {"a", "b -> c", "d in to"}},
      {filter_not_installed_log_text({"seccomp_load", 22}), LogLevel::Error,
       LineKind::FilterNotInstalled, {SyscallFilterError{"seccomp_load", 22}.describe()}},
      // The right words at another level, and unknown words.
      {log_text::rewritten("/q/r"), LogLevel::Error, LineKind::Other, {}},
      {"Something else", LogLevel::Error, LineKind::Other, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    const ClassifiedMessage classified = classify_message(c.level, c.message);
    EXPECT_EQ(classified.kind, c.kind);
    // Copies the views into strings, because vectors of different element types cannot be compared
    // directly.
    EXPECT_EQ(Values(classified.values.begin(), classified.values.end()), c.values);
  }
}

// The banner of this build names its version: read back, it fills the
// format to the same text.
TEST(ClassifyMessage, ReadsTheVersionOutOfThisBuildsBanner) {
  // Kept in a variable because the version found below is a view into it. The version itself is
  // not spelled out, so a new release does not break the test.
  const std::string banner = log_text::banner();
  const ClassifiedMessage classified = classify_message(LogLevel::Info, banner);
  ASSERT_EQ(classified.kind, LineKind::StartUp);
  // Must hold before values[0] is read, hence ASSERT and not EXPECT.
  ASSERT_EQ(classified.values.size(), 1u);
  EXPECT_FALSE(classified.values[0].empty());
  // Filling the format with the value found must give the banner again, which shows that the value
  // is neither cut short nor too long.
  EXPECT_EQ(fill_holes(log_text::kBanner, {classified.values[0]}), banner);
}

}  // namespace
}  // namespace qf::logread
