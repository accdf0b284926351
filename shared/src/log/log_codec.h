// The shape of one line of the log, written and read back by the same code:
// "YYYY-MM-DD HH:MM:SS LEVEL message\n", the timestamp in local time, the
// level's name unpadded, the message escaped for a log (escaped_text with
// EscapeFor::Log), so a line feed in it stays inside the line unless it
// folds a header over lines.
//
// Pure functions, safe from any thread; those that convert a time read the
// process's time-zone settings (TZ) as the C library's local time does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

enum class LogLevel : std::uint8_t {
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
};

// Returns the name written into the line: "ERROR", "WARN", "INFO", "DEBUG".
std::string_view log_level_name(LogLevel level);

// The length of a timestamp: "YYYY-MM-DD HH:MM:SS".
inline constexpr std::size_t kLogTimestampSize = 19;

// What a line holds when the local time of its moment cannot be had
// (damaged zone data): the field keeps its shape.
inline constexpr std::string_view kUnknownLogTimestamp = "0000-00-00 00:00:00";

// Returns the local time of `when` as a timestamp of the log, or
// kUnknownLogTimestamp when it has no local time.
std::string format_log_timestamp(std::time_t when);

// Returns the whole line, LF included: `timestamp`, a space, the level's
// name, a space, and `message` escaped for a log.
std::string format_log_line(std::string_view timestamp, LogLevel level, std::string_view message);

// A line of the log taken apart. The views point into the line read.
struct LogLine {
  std::string_view timestamp;  // the 19 characters of local time
  LogLevel level = LogLevel::Info;
  std::string_view message;  // as written: escaped, without its LF
};

// Returns the parts of `line` (without its LF), or nothing when it does not
// start with a timestamp of the log's shape (digits where digits stand), a
// space, a level name and a space: such a line continues a message that
// held a folded header.
std::optional<LogLine> parse_log_line(std::string_view line);

// Returns true when `text` has a timestamp's shape: "dddd-dd-dd dd:dd:dd".
bool has_log_timestamp_shape(std::string_view text);

// Returns the seconds from 1970-01-01 00:00:00 to `timestamp` counted on
// the calendar, as if local time were UTC, or nothing when it is not a
// timestamp or its fields are out of range (kUnknownLogTimestamp among
// them). Differences of two such values are real durations except across a
// change of the clock (daylight saving time).
std::optional<std::int64_t> timestamp_seconds(std::string_view timestamp);

// A timestamp placed on the time line.
struct ResolvedTimestamp {
  std::int64_t epoch_seconds = 0;      // seconds since 1970-01-01 00:00:00 UTC
  std::int32_t utc_offset_seconds = 0;  // local time minus UTC, east positive
};

// Returns the moment `timestamp` names in the process's local time zone,
// with the zone's offset from UTC at that moment, or nothing when it is not
// a valid timestamp or the zone has no such local time. A local time that
// occurs twice (the hour the clock is set back) or never (the hour it
// skips) is placed as the C library's mktime places it.
std::optional<ResolvedTimestamp> resolve_log_timestamp(std::string_view timestamp);

}  // namespace qf
