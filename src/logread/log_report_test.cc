#include "src/logread/log_report.h"

#include <gtest/gtest.h>

#include <string>

namespace qf::logread {
namespace {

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
  report.files.push_back(ReadFile{"quillon-filter.log", false, "2026-12-21 08:00:00",
                                  "2026-12-21 08:00:00"});
  const std::string line =
      "2026-12-21 08:00:00 ERROR Failed to read queue file /q/\x1b[2J\"x\\\xff\xc3: gone";
  report.summary.first_timestamp = report.summary.last_timestamp = "2026-12-21 08:00:00";
  report.summary.counts.read_failures = 1;
  report.summary.failures.push_back(FailureGroup{"read failure", "gone", 1, {line}});

  const std::string text = render_log_text(report);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find("/q/^[[2J\"x\\\xff\xc3: gone"), std::string::npos) << text;

  const std::string json = render_log_json(report);
  EXPECT_NE(json.find("/q/\\u001b[2J\\\"x\\\\\\ufffd\\ufffd: gone\""), std::string::npos)
      << json;
  EXPECT_EQ(json.find('\x1b'), std::string::npos);
  EXPECT_EQ(json.back(), '\n');
}

}  // namespace
}  // namespace qf::logread
