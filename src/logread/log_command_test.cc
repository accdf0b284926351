/*
 * Runs the log command end to end on small logs written to a temporary folder. Each test but the
 * first builds a LogRequest, passes it to run_log_command and looks for fragments in the output,
 * beside the verdict or the check state; the first calls the two argument parsers directly. The
 * fixture holds the process's time zone at UTC for a test, since the code under test turns local
 * timestamps into epoch seconds. A request that leaves `now` out has it at 0, which does no harm
 * where no greatest age is set.
 */
#include "src/logread/log_command.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace qf::logread {
namespace {

using qf::test::write_file;

// Local time for the durations counted back from "now": UTC, whatever the
// machine's zone.
class LogCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the setenv that follows may invalidate the pointer getenv
    // gave.
    if (const char* zone = std::getenv("TZ")) saved_zone_ = zone;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Puts the zone back even after a failed assertion, and after the test that switches to Central
  // European time midway. The tzset at the end is needed for the C library to take up the changed
  // variable.
  void TearDown() override {
    if (saved_zone_) {
      ::setenv("TZ", saved_zone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }


  static constexpr std::time_t kNow = 1766318400;  // 2025-12-21 12:00:00 UTC
  // Empty when TZ was not set at all. That is kept apart from a TZ set to an empty text, which the
  // C library reads as UTC, not as the system's default zone.
  std::optional<std::string> saved_zone_;
  // The framework builds a new fixture object for each test, so the files of one test, such as
  // clean.log, are not those of another.
  test::TempDir dir_{"qf-logcommand"};
};

// parse_since tries the text as a duration first, then as a timestamp, so a refused text has
// failed as both.
TEST_F(LogCommandTest, ReadsSinceAndGapArguments) {
  struct Case {
    const char* text;
    std::optional<std::string> since;
  };
  // The short stamps are filled up by length: 10 characters gain " 00:00:00", 16 gain ":00". "90m"
  // is 5400 seconds before noon, hence 10:30. "2026-12-32" has the right length and is refused
  // only by the calendar check, while "0h" and "-2h" parse as numbers but are not above zero.
  const Case kCases[] = {
      {"2026-12-21", "2026-12-21 00:00:00"},
      {"2026-12-21 08:30", "2026-12-21 08:30:00"},
      {"2026-12-21T08:30:15", "2026-12-21 08:30:15"},
      {"24h", "2025-12-20 12:00:00"},
      {"90m", "2025-12-21 10:30:00"},
      {"7d", "2025-12-14 12:00:00"},
      {"2026-12-32", std::nullopt},
      {"yesterday", std::nullopt},
      {"0h", std::nullopt},
      {"-2h", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_since(c.text, kNow), c.since);
  }
  // Without a unit the number counts seconds. parse_since does not take such a text as a duration,
  // as it wants a letter at the end.
  EXPECT_EQ(parse_duration("45"), 45);
  EXPECT_EQ(parse_duration("2h"), 7200);
  // 'x' is no unit, so it stays in the text and the number ends before the text does.
  EXPECT_EQ(parse_duration("1x"), std::nullopt);
  // The number fits in 64 bits, but it is above INT64_MAX / 86400 / 2, about 5.3e13, so it is
  // refused before the multiplication by 86400 could overflow.
  EXPECT_EQ(parse_duration("99999999999999999d"), std::nullopt);
}

// A rotated file named after the current one is still read first, and a
// compressed one with it; the gap between them is seen across the files.
TEST_F(LogCommandTest, ReadsRotatedFilesOldestFirstWhateverTheirOrder) {
  ASSERT_TRUE(write_file(dir_ / "quillon-filter.log",
                         "2026-12-21 10:00:00 INFO IN: 3 QUIT\n"
                         "2026-12-21 10:00:00 INFO QUIT received, exiting\n"));
  ASSERT_TRUE(write_file(dir_ / "quillon-filter.log.1",
                         "2026-12-21 06:00:00 INFO IN: 2 INTF 1\n"));
  const std::string oldest = "2026-12-21 01:00:00 INFO IN: 1 INTF 1\n";
  gzFile gz = gzopen((dir_ / "quillon-filter.log.2.gz").c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, oldest.data(), static_cast<unsigned>(oldest.size())),
            static_cast<int>(oldest.size()));
  // Closing writes out the buffered data and the gzip trailer, so it has to come before the
  // command reads the file.
  ASSERT_EQ(gzclose(gz), Z_OK);

  // The files are named newest first, then oldest, so neither the given order nor its reverse is
  // the right one. The silences are 5 hours (01:00 to 06:00) and 4 hours (06:00 to 10:00), both
  // longer than the 3 hours allowed.
  const LogCommandOutput output = run_log_command(
      {.files = {dir_ / "quillon-filter.log", dir_ / "quillon-filter.log.2.gz",
                 dir_ / "quillon-filter.log.1"},
       .gap_seconds = 3 * 3600,
       .form = LogReportForm::Json});
  EXPECT_EQ(output.verdict, LogVerdict::Clean);
  EXPECT_EQ(output.err, "");
  const std::string& json = output.out;
  const std::size_t gz_at = json.find("quillon-filter.log.2.gz\",\"compressed\":true");
  const std::size_t one_at = json.find("quillon-filter.log.1\",\"compressed\":false");
  // The closing quote after the name keeps this from matching the entries of the rotated files,
  // whose names begin the same way.
  const std::size_t current_at = json.find("quillon-filter.log\",\"compressed\":false");
  // These must stop the test: npos is the largest value, so a missing entry on the right of the
  // order checks below would pass them.
  ASSERT_NE(gz_at, std::string::npos) << json;
  ASSERT_NE(one_at, std::string::npos) << json;
  ASSERT_NE(current_at, std::string::npos) << json;
  EXPECT_LT(gz_at, one_at);
  EXPECT_LT(one_at, current_at);
  EXPECT_NE(json.find("\"first\":{\"local\":\"2026-12-21 01:00:00\",\"utc_offset\":\"+00:00\","
                      "\"epoch\":1797814800},\"last\":{\"local\":\"2026-12-21 10:00:00\","
                      "\"utc_offset\":\"+00:00\",\"epoch\":1797847200},"),
            std::string::npos)
      << json;
  // One "IN:" line from each of the three files; "QUIT received" is not counted as a command.
  EXPECT_NE(json.find("\"commands\":3,"), std::string::npos) << json;
  // 18000 seconds is the 5 hours between the two rotated files. The "},{" at the end shows that a
  // second gap follows.
  EXPECT_NE(json.find("\"gaps\":[{\"from\":{\"local\":\"2026-12-21 01:00:00\",\"utc_offset\":"
                      "\"+00:00\",\"epoch\":1797814800},\"to\":{\"local\":\"2026-12-21 "
                      "06:00:00\",\"utc_offset\":\"+00:00\",\"epoch\":1797832800},\"seconds\":"
                      "18000},{"),
            std::string::npos)
      << json;
}

// The WARN line about missing headers counts as a skipped message and leaves the verdict clean,
// while the ERROR line is a failure. failed.log has its failure a day before its last line, so
// that `since` can cut it off.
TEST_F(LogCommandTest, VerdictSaysWhetherTheSpanHoldsAFailure) {
  ASSERT_TRUE(write_file(dir_ / "clean.log",
                         "2026-12-21 08:00:00 INFO Processing: /q/a\n"
                         "2026-12-21 08:00:00 INFO No changes needed\n"
                         "2026-12-21 08:00:01 WARN No headers found in /q/b\n"));
  ASSERT_TRUE(write_file(dir_ / "failed.log",
                         "2026-12-20 08:00:00 ERROR Failed to read queue file /q/c: Is a "
                         "directory (os error 21)\n"
                         "2026-12-21 08:00:00 INFO No changes needed\n"));
  struct Case {
    const char* name;
    LogRequest request;
    LogVerdict verdict;
    std::string said;  // part of standard output, or of standard error
  };
  ASSERT_TRUE(write_file(dir_ / "empty.log", ""));
  const Case kCases[] = {
      {"clean", {.files = {dir_ / "clean.log"}}, LogVerdict::Clean,
       "skipped, no headers       1"},
      {"failed", {.files = {dir_ / "failed.log"}}, LogVerdict::Warnings,
       "read failure, Is a directory (os error 21): 1"},
      // The failure lies before the span.
      {"since", {.files = {dir_ / "failed.log"}, .since = "2026-12-21 00:00:00"},
       LogVerdict::Clean, "Span: 2026-12-21 08:00:00"},
      // A file that cannot be read is passed over; the rest is reported.
      {"missing", {.files = {dir_ / "clean.log", dir_ / "missing.log"}}, LogVerdict::Warnings,
       "missing.log passed over: No such file or directory (os error 2)"},
      {"empty", {.files = {dir_ / "empty.log"}}, LogVerdict::Warnings,
       "Warning: no entries in the span"},
      {"after the last line", {.files = {dir_ / "clean.log"}, .since = "2026-12-22 00:00:00"},
       LogVerdict::Warnings, "Warning: no entries in the span"},
      {"textfile in no folder",
       {.files = {dir_ / "clean.log"}, .prometheus_file = dir_ / "none/a.prom"},
       LogVerdict::CannotRun, "cannot write " + dir_ / "none/a.prom"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const LogCommandOutput output = run_log_command(c.request);
    EXPECT_EQ(output.verdict, c.verdict);
    // Both streams are searched together, because the textfile's error goes to standard error and
    // everything else to standard output.
    EXPECT_NE((output.out + output.err).find(c.said), std::string::npos)
        << output.out << output.err;
  }
}

// The age of the span's last line, counted to the time given: older than
// --max-age is a critical warning. Timestamps in JSON carry the offset of
// the zone the log is read in, and the seconds since the epoch.
TEST_F(LogCommandTest, WarnsWhenTheLastLineIsOlderThanTheAgeAllowed) {
  ASSERT_TRUE(write_file(dir_ / "a.log",
                         "2026-12-21 07:00:00 INFO No changes needed\n"
                         "2026-12-21 08:00:00 INFO No changes needed\n"));
  constexpr std::time_t kLastLine = 1797840000;  // 2026-12-21 08:00:00 UTC
  struct Case {
    const char* name;
    std::time_t now;
    std::optional<std::int64_t> max_age;
    std::optional<CheckState> state;  // of the stale-log warning
  };
  // The limit is exclusive: an age of 3600 seconds with 3600 allowed gives no warning, one of 7200
  // does. Without a limit even 30 days pass.
  const Case kCases[] = {
      {"two hours old, one allowed", kLastLine + 7200, 3600, CheckState::Critical},
      {"as old as allowed", kLastLine + 3600, 3600, std::nullopt},
      {"no age given", kLastLine + 86400 * 30, std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const LogCommandOutput output =
        run_log_command({.files = {dir_ / "a.log"},
                         .form = LogReportForm::Nagios,
                         .max_age_seconds = c.max_age,
                         .now = c.now});
    // The log holds no failures, so the stale-log warning alone decides the state, and without it
    // the check is OK.
    EXPECT_EQ(output.check_state, c.state.value_or(CheckState::Ok)) << output.out;
    EXPECT_EQ(output.out.find("the last line is") != std::string::npos, c.state.has_value())
        << output.out;
    // The age is reported whether or not a limit was given. The line break in the text pins it as
    // the last item of the status line.
    EXPECT_NE(output.out.find(" last_line_age=" + std::to_string(c.now - kLastLine) + "s\n"),
              std::string::npos)
        << output.out;
  }
  // The same stale log in the default text form, where ages are written in hours: 7200 seconds as
  // "2h".
  const LogCommandOutput stale = run_log_command(
      {.files = {dir_ / "a.log"}, .max_age_seconds = 3600, .now = kLastLine + 7200});
  EXPECT_NE(stale.out.find("Last line: 2h ago\n"), std::string::npos) << stale.out;
  EXPECT_NE(stale.out.find("Warning: the last line is 2h old, older than 1h\n"),
            std::string::npos)
      << stale.out;

  // Central European time: an hour east of UTC in December.
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  // The log's 08:00 is now read as local time an hour ahead of UTC, so it falls at 07:00 UTC,
  // kLastLine - 3600 = 1797836400. With `now` 60 seconds after that, the age is 60; reading the
  // log as UTC would make it -3540.
  const LogCommandOutput json = run_log_command(
      {.files = {dir_ / "a.log"}, .form = LogReportForm::Json, .now = kLastLine - 3600 + 60});
  EXPECT_NE(json.out.find("\"last\":{\"local\":\"2026-12-21 08:00:00\",\"utc_offset\":"
                          "\"+01:00\",\"epoch\":1797836400},\"last_line_age_seconds\":60,"),
            std::string::npos)
      << json.out;
}

// Entries of the log folder that are no log files, planted among the real
// ones, are passed over: the report covers the rest, and warns.
TEST_F(LogCommandTest, PassesOverWhatIsNoFileAndReportsTheRest) {
  ASSERT_TRUE(write_file(dir_ / "quillon-filter.log",
                         "2026-12-21 10:00:00 INFO Processing: /q/a\n"
                         "2026-12-21 10:00:00 INFO No changes needed\n"));
  ASSERT_TRUE(write_file(dir_ / "quillon-filter.log.1",
                         "2026-12-21 09:00:00 INFO Processing: /q/b\n"
                         "2026-12-21 09:00:00 INFO No changes needed\n"));
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "quillon-filter.log.2").c_str(), 0600), 0);
  // The link leads to a device that never ends, so the kind of file has to be judged by the link's
  // target, before reading.
  std::filesystem::create_symlink("/dev/zero", dir_ / "quillon-filter.log.3");
  std::filesystem::create_directory(dir_ / "quillon-filter.log.4");
  // A gzip header with nothing after it. The explicit length is needed because the bytes include
  // zeros, at the first of which a plain C string would end.
  const std::string cut_gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  ASSERT_TRUE(write_file(dir_ / "quillon-filter.log.5.gz", cut_gzip));

  LogRequest request{.form = LogReportForm::Json};
  for (const char* name : {"quillon-filter.log", "quillon-filter.log.1", "quillon-filter.log.2",
                           "quillon-filter.log.3", "quillon-filter.log.4",
                           "quillon-filter.log.5.gz"}) {
    request.files.push_back(dir_ / name);
  }
  const LogCommandOutput output = run_log_command(request);
  EXPECT_EQ(output.verdict, LogVerdict::Warnings);
  // Files passed over are told in the report itself, not on standard error.
  EXPECT_EQ(output.err, "");
  const std::string& json = output.out;
  // One message from each of the two readable logs: the four bad entries and the broken gzip file
  // neither add to the counts nor stop the run.
  EXPECT_NE(json.find("\"messages\":2,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"unchanged\":2,"), std::string::npos) << json;
  for (const char* said : {"quillon-filter.log.2\",\"error\":\"not a regular file (a FIFO)\"",
                           "quillon-filter.log.3\",\"error\":\"not a regular file (a character "
                           "device)\"",
                           "quillon-filter.log.4\",\"error\":\"Is a directory (os error 21)\"",
                           "quillon-filter.log.5.gz\",\"error\":\"unexpected end of file\""}) {
    // Each fragment joins a file's name to its error, so a right error given for the wrong file
    // fails too.
    EXPECT_NE(json.find(said), std::string::npos) << said << "\n" << json;
  }
  EXPECT_NE(json.find("\"state\":\"WARNING\""), std::string::npos) << json;
}

// With --nagios the output is one status line with the state: an empty
// span is critical, failures and files passed over a warning, a textfile
// that cannot be written unknown.
TEST_F(LogCommandTest, NagiosStateFollowsTheWorstWarning) {
  ASSERT_TRUE(write_file(dir_ / "clean.log", "2026-12-21 08:00:00 INFO No changes needed\n"));
  // The bar in the queue file's path is there for the count of bars below: it must not reach the
  // status line.
  ASSERT_TRUE(write_file(dir_ / "failed.log",
                         "2026-12-21 08:00:00 ERROR Failed to read queue file /q/c|d: gone\n"));
  ASSERT_TRUE(write_file(dir_ / "empty.log", ""));
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> prometheus_file;
    CheckState state;
    const char* line_start;
  };
  // clean.log has no "Processing:" line, so it gives 0 messages and is still OK, whereas empty.log
  // has no entries at all and is critical. In the last case the failed write replaces both the
  // state and the status line of a log that is itself clean.
  const Case kCases[] = {
      {{dir_ / "clean.log"}, std::nullopt, CheckState::Ok,
       "QUILLON-FILTER-LOG OK - 0 messages from 2026-12-21 08:00:00 to 2026-12-21 08:00:00 | "
       "messages=0c rewritten=0c"},
      {{dir_ / "failed.log"}, std::nullopt, CheckState::Warning,
       "QUILLON-FILTER-LOG WARNING - 1 failure line(s) in the span | "},
      // A bar would start the performance data early.
      {{dir_ / "clean.log", dir_ / "gone|1.log"}, std::nullopt, CheckState::Warning,
       "QUILLON-FILTER-LOG WARNING - "},
      {{dir_ / "empty.log"}, std::nullopt, CheckState::Critical,
       "QUILLON-FILTER-LOG CRITICAL - no entries in the span"},
      {{dir_ / "clean.log"}, dir_ / "none/a.prom", CheckState::Unknown,
       "QUILLON-FILTER-LOG UNKNOWN - cannot write "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.files));
    const LogCommandOutput output = run_log_command(
        {.files = c.files, .form = LogReportForm::Nagios, .prometheus_file = c.prometheus_file});
    // Stops the test before the optional is dereferenced; run_log_command sets the state only for
    // the Nagios form.
    ASSERT_TRUE(output.check_state.has_value());
    EXPECT_EQ(*output.check_state, c.state);
    EXPECT_TRUE(output.out.starts_with(c.line_start)) << output.out;
    EXPECT_EQ(std::count(output.out.begin(), output.out.end(), '\n'), 1) << output.out;
    // The one bar parts the text from the performance data. The UNKNOWN line is made from the
    // reason alone and carries no such data.
    const long bars = c.state == CheckState::Unknown ? 0 : 1;
    EXPECT_EQ(std::count(output.out.begin(), output.out.end(), '|'), bars) << output.out;
  }
}

}  // namespace
}  // namespace qf::logread
