/*
 * Checks the text, JSON and Prometheus forms of a log report, and the two checkers that judge
 * them. json_error and exposition_error give an empty string for well-formed output and an error's
 * words otherwise: the table tests pin those words, and the render tests ask for an empty result.
 * Reports are built by hand, without a LogSummarizer; report_with_counts fills the counts and
 * derives the warnings, and a test then changes its own copy. A table of durations is checked as
 * well.
 */
#include "src/logread/log_report.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/output_formats.h"

namespace qf::logread {
namespace {

using test::exposition_error;
using test::json_error;



// A unit whose amount is zero is left out, though a duration of zero still gives "0s". So 3601
// shows no minutes, and 7800 = 2 * 3600 + 10 * 60 shows no seconds.
TEST(DescribeDuration, SaysTheWholeDurationInItsUnits) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case kCases[] = {
      {0, "0s"},          {45, "45s"},         {3600, "1h"},
      {3601, "1h 1s"},    {7800, "2h 10m"},    {86400 + 3661, "1d 1h 1m 1s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(describe_duration(c.seconds), c.text);
  }
}

// A failure line carries a queue file's name, which can hold any byte: at a
// terminal a control character is shown, not acted on; in JSON every byte
// that is not UTF-8 text becomes U+FFFD, and the object stays valid.
TEST(RenderLog, ShowsTheLogsBytesSafely) {
  LogReport report;
  report.summary.files.push_back(ReadFile{"quillon-filter.log", false, "2026-12-21 08:00:00",
                                  "2026-12-21 08:00:00"});
  // The name holds ESC, a quote, a backslash and two bytes that are no UTF-8: 0xff, which UTF-8
  // never uses, and 0xc3, a lead byte followed by a colon instead of its continuation.
  const std::string line =
      "2026-12-21 08:00:00 ERROR Failed to read queue file /q/\x1b[2J\"x\\\xff\xc3: gone";
  report.summary.first_timestamp = report.summary.last_timestamp = "2026-12-21 08:00:00";
  report.summary.counts.read_failures = 1;
  report.summary.failures.push_back(FailureGroup{"read failure", "gone", 1, {line}});

  const std::string text = render_log_text(report);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The name's own backslash stays single and the escape of 0xff begins with another, hence the
  // two in a row before xff.
  EXPECT_NE(text.find("/q/\\x1b[2J\"x\\\\xff\\xc3: gone"), std::string::npos) << text;

  const std::string json = render_log_json(report);
  EXPECT_EQ(json_error(json), "") << json;
  // The two bad bytes are replaced one by one, giving two U+FFFD, not one for the pair.
  EXPECT_NE(json.find("/q/\\u001b[2J\\\"x\\\\\\ufffd\\ufffd: gone\""), std::string::npos)
      << json;
  EXPECT_EQ(json.find('\x1b'), std::string::npos);
  EXPECT_EQ(json.back(), '\n');
}

// The first row must pass; it covers the three label escapes (quote, backslash, LF), an exponent
// and NaN. The checker asks for more than readable syntax: a counter not named _total and a sample
// with its own timestamp are errors too.
TEST(PrometheusFormat, TheCheckerKnowsTheFormatsRules) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case kCases[] = {
      {"# HELP a_total Things.\n# TYPE a_total counter\na_total 3\n"
       "# TYPE b gauge\nb{kind=\"x\",other=\"a\\\"b\\\\c\\nd\"} -1.5e3\nb{kind=\"y\"} NaN\n",
       ""},
      {"a 1", "the last line ends without LF"},
      {"# TYPE a_total counter\n# TYPE a_total counter\n", "second TYPE for a metric"},
      {"# HELP a x\n# HELP a y\n", "second HELP for a metric"},
      {"# TYPE a countr\n", "unknown TYPE"},
      {"# TYPE a counter\n", "counter not named _total"},
      {"a 1\n# TYPE a gauge\n", "TYPE after the metric's samples"},
      {"1a 1\n", "bad metric name"},
      {"a-b 1\n", "bad metric name"},
      {"a{__x=\"1\"} 1\n", "bad label name"},
      {"a{x=\"1\",x=\"2\"} 1\n", "label given twice"},
      {"a{x=1} 1\n", "label value not quoted"},
      {"a{x=\"\\t\"} 1\n", "bad escape in a label value"},
      {"a{x=\"1\" y=\"2\"} 1\n", "labels not separated by a comma"},
      {"a one\n", "value is not a number"},
      {"a 1 1766318400000\n", "sample with a timestamp"},
      {"a{x=\"1\"} 1\nb 2\na{x=\"2\"} 3\n", "a metric's samples are not together"},
      {"a{x=\"1\"} 1\na{x=\"1\"} 2\n", "series given twice"},
      {"# TYPE a_total counter\na_total -1\n", "counter below zero"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(exposition_error(c.text), c.error);
  }
}

// The number in an error is a byte offset from 0. In "[01]" the 0 is a complete number, so the
// array is found unclosed at the 1, offset 2. The string with 0xff is reported at its closing
// quote, offset 2, not at the bad byte.
TEST(JsonFormat, TheCheckerKnowsTheFormatsRules) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case kCases[] = {
      {"{\"a\":[1,-2.5e3,true,false,null,\"x\\u00e9\\n\"],\"b\":{}}\n", ""},
      {"{\"a\":1,}", "key is not a string at 7"},
      {"[1,]", "no value at 3"},
      {"{\"a\" 1}", "colon missing at 5"},
      {"{\"a\":1", "object not closed at 6"},
      {"[01]", "array not closed at 2"},
      {"\"a\x01\"", "raw control character in a string at 2"},
      {"\"\\x\"", "bad escape at 2"},
      {"\"\xff\"", "string not UTF-8 at 2"},
      {"{} {}", "text after the value at 3"},
      {"nul", "bad word at 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_error(c.text), c.error);
  }
}

LogReport report_with_counts() {
  LogReport report;
  report.summary.first_timestamp = "2026-12-21 08:00:00";
  report.summary.last_timestamp = "2026-12-21 09:00:00";
  LogCounts& counts = report.summary.counts;
  counts.commands = 9;
  counts.messages = 7;
  counts.rewritten = 3;
  counts.dry_run = 1;
  counts.read_failures = 2;
  counts.other_errors = 1;
  counts.start_ups = 2;
  counts.silent_ends = 1;
  // Must follow the counts, which the warnings are worked out from; what a test changes in its
  // copy later does not alter them. These counts give two warnings, silent_end and failure_lines.
  report.warnings = find_warnings(report.summary, {}, {});
  return report;
}

TEST(RenderLog, MetricsKeepTheTextFormatAndSayTheCounts) {
  const std::string metrics = render_log_prometheus(report_with_counts());
  EXPECT_EQ(exposition_error(metrics), "") << metrics;
  // The LF in front ties a sample to a line's start, and the one at the end keeps 2 from matching
  // 20. The last sample stops before its value, so only its presence is checked.
  for (const char* sample : {
           "\nquillon_filter_log_messages_total 7\n",
           "\nquillon_filter_log_message_outcomes_total{outcome=\"rewritten\"} 3\n",
           "\nquillon_filter_log_message_outcomes_total{outcome=\"read_failures\"} 2\n",
           "\nquillon_filter_log_failures_total{kind=\"read\"} 2\n",
           "\nquillon_filter_log_failures_total{kind=\"other_error\"} 1\n",
           "\nquillon_filter_log_start_ups_total 2\n",
           "\nquillon_filter_log_silent_ends_total 1\n",
           "\nquillon_filter_log_warnings 2\n",
           "\nquillon_filter_log_last_line_timestamp_seconds ",
       }) {
    EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
  }
  // A last line whose time is unknown gives no time at all.
  LogReport unknown = report_with_counts();
  unknown.summary.last_timestamp = "0000-00-00 00:00:00";
  const std::string without = render_log_prometheus(unknown);
  EXPECT_EQ(exposition_error(without), "") << without;
  EXPECT_EQ(without.find("last_line_timestamp"), std::string::npos) << without;
}

// The JSON object carries its shape's version, the counts, the failure
// groups with their examples and the warnings with their severity.
// An empty span has no timestamps, and one the log could not stamp has no
// place on the time line: both stay valid JSON.
TEST(RenderLog, JsonWithoutTimesIsValid) {
  LogReport empty;
  // A report on no entries is not a quiet one: its warnings make the state CRITICAL.
  empty.warnings = find_warnings(empty.summary, {}, {});
  const std::string json = render_log_json(empty);
  EXPECT_EQ(json_error(json), "") << json;
  EXPECT_NE(json.find("\"first\":null,\"last\":null,\"last_line_age_seconds\":null,"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"state\":\"CRITICAL\""), std::string::npos) << json;

  LogReport unstamped = report_with_counts();
  unstamped.summary.last_timestamp = "0000-00-00 00:00:00";
  const std::string no_place = render_log_json(unstamped);
  EXPECT_EQ(json_error(no_place), "") << no_place;
  // The stamp is passed on as written, with null for the offset and epoch it cannot give; in the
  // empty span above, "last" itself is null.
  EXPECT_NE(no_place.find("\"last\":{\"local\":\"0000-00-00 00:00:00\",\"utc_offset\":null,"
                          "\"epoch\":null}"),
            std::string::npos)
      << no_place;
}

TEST(RenderLog, JsonSaysTheStateAndEachWarning) {
  LogReport report = report_with_counts();
  // Added after the warnings were worked out, so it changes none of them. The count of 40 must
  // come out beside just three examples.
  report.summary.failures.push_back(
      FailureGroup{"read failure", "gone", 40, {"line 1", "line 2", "line 3"}});
  const std::string json = render_log_json(report);
  EXPECT_EQ(json_error(json), "") << json;
  // Each part is one unbroken run of the output, so it pins the order of keys and warnings too.
  for (const char* part : {
           "{\"schema_version\":1,",
           "\"failure_examples_limit\":3,",
           "{\"kind\":\"read failure\",\"reason\":\"gone\",\"count\":40,\"examples\":"
           "[\"line 1\",\"line 2\",\"line 3\"]}",
           "\"state\":\"WARNING\",\"warnings\":[{\"kind\":\"silent_end\",\"severity\":"
           "\"WARNING\",\"text\":\"1 run(s) ended without an exit line (killed, or an "
           "internal error)\"},{\"kind\":\"failure_lines\",",
       }) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
}

}  // namespace
}  // namespace qf::logread
