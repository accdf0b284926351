#include "shared/src/log/log_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

namespace qf {
namespace {

// Sets TZ for the life of the object, and puts the old value back.
class ZoneSetting {
 public:
  explicit ZoneSetting(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ZoneSetting(const ZoneSetting&) = delete;
  ZoneSetting& operator=(const ZoneSetting&) = delete;
  ~ZoneSetting() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatLogLine, WritesStampLevelAndTheEscapedMessage) {
  struct Case {
    LogLevel level;
    std::string message;
    std::string line;
  };
  const Case kCases[] = {
      {LogLevel::Info, "Processing: /tmp/x", "2024-01-09 08:05:03 INFO Processing: /tmp/x\n"},
      {LogLevel::Warn, "w", "2024-01-09 08:05:03 WARN w\n"},
      {LogLevel::Error, "", "2024-01-09 08:05:03 ERROR \n"},
      {LogLevel::Debug, "  STRIP: x-\x1b]0;pwned\x07",
       "2024-01-09 08:05:03 DEBUG   STRIP: x-\\x1b]0;pwned\\x07\n"},
      // A folded header name keeps its line break; any other LF is escaped.
      {LogLevel::Debug, "  STRIP: x-a\r\n b", "2024-01-09 08:05:03 DEBUG   STRIP: x-a\\x0d\n b\n"},
      {LogLevel::Info, "two\nlines", "2024-01-09 08:05:03 INFO two\\x0alines\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    const std::string line = format_log_line("2024-01-09 08:05:03", c.level, c.message);
    EXPECT_EQ(line, c.line);
    const auto read = parse_log_line(std::string_view(line).substr(0, line.find('\n')));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->timestamp, "2024-01-09 08:05:03");
    EXPECT_EQ(read->level, c.level);
  }
}

TEST(ParseLogLine, TakesTheWritersLineApart) {
  struct Case {
    std::string_view line;
    bool entry;
    std::string_view timestamp, message;
    LogLevel level;
  };
  const Case kCases[] = {
      {"2026-12-21 08:05:03 INFO Processing: /q/a", true, "2026-12-21 08:05:03",
       "Processing: /q/a", LogLevel::Info},
      {"2026-12-21 08:05:03 DEBUG   STRIP: x-a", true, "2026-12-21 08:05:03", "  STRIP: x-a",
       LogLevel::Debug},
      {"2026-12-21 08:05:03 WARN ", true, "2026-12-21 08:05:03", "", LogLevel::Warn},
      // The writer's stamp for a time it could not convert is still an entry.
      {"0000-00-00 00:00:00 ERROR x", true, "0000-00-00 00:00:00", "x", LogLevel::Error},
      // Lines of a message that folds a header over lines, and damaged lines.
      {"second line of a message", false, "", "", LogLevel::Info},
      {"2026-12-21 08:05:03 NOTICE x", false, "", "", LogLevel::Info},
      {"2026-12-21 08:05:03 INFO", false, "", "", LogLevel::Info},
      {"2026-12-21 08:05:03  INFO x", false, "", "", LogLevel::Info},
      {"2026-12-21T08:05:03 INFO x", false, "", "", LogLevel::Info},
      {"", false, "", "", LogLevel::Info},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const auto entry = parse_log_line(c.line);
    ASSERT_EQ(entry.has_value(), c.entry);
    if (!entry) continue;
    EXPECT_EQ(entry->timestamp, c.timestamp);
    EXPECT_EQ(entry->level, c.level);
    EXPECT_EQ(entry->message, c.message);
  }
}

TEST(TimestampSeconds, CountsCalendarSeconds) {
  EXPECT_EQ(timestamp_seconds("1970-01-01 00:00:00"), 0);
  EXPECT_EQ(timestamp_seconds("2000-03-01 00:00:01"), 951868801);
  // Across a month end, a leap day and a year end.
  EXPECT_EQ(*timestamp_seconds("2024-03-01 00:00:00") - *timestamp_seconds("2024-02-28 23:59:59"),
            86401);
  EXPECT_EQ(*timestamp_seconds("2027-01-01 00:00:05") - *timestamp_seconds("2026-12-31 23:59:55"),
            10);
  for (const char* bad : {"0000-00-00 00:00:00", "2026-13-01 00:00:00", "2026-12-00 10:00:00",
                          "2026-12-01 24:00:00", "2026-12-01 10:60:00", "2026-12-01"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(timestamp_seconds(bad).has_value());
  }
}


// The timestamp of any moment reads back to the same moment and the zone's
// offset, in zones east and west of UTC, with and without daylight saving
// time.
TEST(LogTimestamp, ReadsBackTheMomentItWasWrittenFor) {
  struct Case {
    const char* zone;
    int winter_offset, summer_offset;  // seconds east of UTC
  };
  const Case kCases[] = {
      {"UTC0", 0, 0},
      {"XXX-5", 5 * 3600, 5 * 3600},
      {"YYY+3:30", -(3 * 3600 + 1800), -(3 * 3600 + 1800)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, 7200},
      {"EST5EDT,M3.2.0,M11.1.0", -5 * 3600, -4 * 3600},
  };
  std::mt19937_64 random(20261221);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zone);
    const ZoneSetting zone(c.zone);
    for (int i = 0; i < 2000; ++i) {
      // Any second from 1971 to 2100.
      const std::time_t when = 31536000 + static_cast<std::time_t>(random() % 4102444800u);
      const std::string stamp = format_log_timestamp(when);
      SCOPED_TRACE(stamp);
      ASSERT_EQ(stamp.size(), kLogTimestampSize);
      const auto resolved = resolve_log_timestamp(stamp);
      ASSERT_TRUE(resolved.has_value());
      EXPECT_TRUE(resolved->utc_offset_seconds == c.winter_offset ||
                  resolved->utc_offset_seconds == c.summer_offset)
          << resolved->utc_offset_seconds;
      // The calendar reading minus the offset is the moment; in the hour
      // that a set-back clock shows twice, either of the two moments.
      EXPECT_EQ(*timestamp_seconds(stamp) - resolved->utc_offset_seconds, resolved->epoch_seconds);
      const std::int64_t off_by = resolved->epoch_seconds - when;
      EXPECT_TRUE(off_by == 0 || off_by == c.summer_offset - c.winter_offset ||
                  off_by == c.winter_offset - c.summer_offset)
          << off_by;
    }
  }
}

TEST(LogTimestamp, ResolvesOnlyWhatIsATime) {
  const ZoneSetting zone("XXX-5");
  const auto resolved = resolve_log_timestamp("2026-12-21 13:00:00");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->epoch_seconds, 1797840000);  // 08:00:00 UTC
  EXPECT_EQ(resolved->utc_offset_seconds, 5 * 3600);
  const auto before_1970 = resolve_log_timestamp("1970-01-01 04:59:59");
  ASSERT_TRUE(before_1970.has_value());
  EXPECT_EQ(before_1970->epoch_seconds, -1);
  for (const char* bad : {"0000-00-00 00:00:00", "2026-13-01 00:00:00", "2026-12-21 13:00",
                          "2026-12-21T13:00:00", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(resolve_log_timestamp(bad).has_value());
  }
}

}  // namespace
}  // namespace qf
