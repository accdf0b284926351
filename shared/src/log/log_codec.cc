/*
 * Writes log lines, takes them apart again and turns their timestamps into seconds. A line is
 * built from the stamp of format_log_timestamp by format_log_line; parse_log_line reads it back
 * and checks only the stamp's shape, so the all-zero unknown stamp still counts as an entry. Both
 * conversions to seconds go through timestamp_fields, which also checks ranges and refuses that
 * stamp. From there timestamp_seconds counts calendar days without a zone, while
 * resolve_log_timestamp leaves the zone's rules to mktime.
 */
#include "shared/src/log/log_codec.h"

#include <cerrno>

#include "shared/src/text/text.h"

namespace qf {
namespace {

constexpr std::string_view kTimestampShape = "dddd-dd-dd dd:dd:dd";
static_assert(kTimestampShape.size() == kLogTimestampSize);
static_assert(kUnknownLogTimestamp.size() == kLogTimestampSize);

constexpr LogLevel kLevels[] = {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug};

// Makes no check of its own: the caller must know that these positions exist and hold digits.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar (the well-known era computation).
std::int64_t days_from_civil(int year, int month, int day) {
  // Years are counted from March, so a leap day falls at the end of its year. 2000-03-01 gives era
  // 5, year_of_era 0 and day_of_year 0, thus 5 * 146097 - 719468 = 11017 days.
  year -= month <= 2 ? 1 : 0;
  const int era = year / 400;
  const int year_of_era = year - era * 400;
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return std::int64_t{era} * 146097 + day_of_era - 719468;
}

// The fields of `timestamp` as a broken-down time, or nothing when it is
// not one (a leap second, 60, is let through: the clock may write one).
std::optional<std::tm> timestamp_fields(std::string_view timestamp) {
  if (!has_log_timestamp_shape(timestamp)) return std::nullopt;
  std::tm fields{};
  fields.tm_year = digits_at(timestamp, 0, 4) - 1900;
  fields.tm_mon = digits_at(timestamp, 5, 2) - 1;
  fields.tm_mday = digits_at(timestamp, 8, 2);
  fields.tm_hour = digits_at(timestamp, 11, 2);
  fields.tm_min = digits_at(timestamp, 14, 2);
  fields.tm_sec = digits_at(timestamp, 17, 2);
  // Digits alone cannot give a negative number, so only the year, month and day, which start at 1,
  // need a lower bound.
  if (fields.tm_year == -1900 || fields.tm_mon < 0 || fields.tm_mon > 11 || fields.tm_mday < 1 ||
      fields.tm_mday > 31 || fields.tm_hour > 23 || fields.tm_min > 59 || fields.tm_sec > 60) {
    return std::nullopt;
  }
  return fields;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
  }
  return "INFO";
}

std::string format_log_timestamp(std::time_t when) {
  std::tm local{};
  char buffer[64];
  std::size_t length = 0;
  if (::localtime_r(&when, &local) != nullptr) {
    length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  }
  // A year beyond four digits would not read back as a timestamp.
  if (length != kLogTimestampSize) return std::string(kUnknownLogTimestamp);
  return std::string(buffer, length);
}

std::string format_log_line(std::string_view timestamp, LogLevel level, std::string_view message) {
  const std::string escaped = escaped_text(message, EscapeFor::Log);
  std::string line;
  // The 8 covers two spaces, the LF and the longest level name, five letters.
  line.reserve(timestamp.size() + 8 + escaped.size());
  line += timestamp;
  line += ' ';
  line += log_level_name(level);
  line += ' ';
  line += escaped;
  line += '\n';
  return line;
}

bool has_log_timestamp_shape(std::string_view text) {
  if (text.size() != kTimestampShape.size()) return false;
  for (std::size_t i = 0; i < kTimestampShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kTimestampShape[i] == 'd' ? !digit : text[i] != kTimestampShape[i]) return false;
  }
  return true;
}

std::optional<LogLine> parse_log_line(std::string_view line) {
  // The length test comes first: it keeps the index 19 in range and leaves at least one character
  // for `rest`.
  if (line.size() <= kLogTimestampSize + 1 || line[kLogTimestampSize] != ' ' ||
      !has_log_timestamp_shape(line.substr(0, kLogTimestampSize))) {
    return std::nullopt;
  }
  const std::string_view rest = line.substr(kLogTimestampSize + 1);
  for (const LogLevel level : kLevels) {
    const std::string_view name = log_level_name(level);
    // The space must follow the name, so "WARNING x" is not taken for WARN; "WARN " with nothing
    // after it gives an empty message.
    if (rest.size() > name.size() && rest.starts_with(name) && rest[name.size()] == ' ') {
      return LogLine{line.substr(0, kLogTimestampSize), level, rest.substr(name.size() + 1)};
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> timestamp_seconds(std::string_view timestamp) {
  const std::optional<std::tm> fields = timestamp_fields(timestamp);
  if (!fields) return std::nullopt;
  // The day count is 64 bits wide, so the product does not overflow for dates past 2038.
  return days_from_civil(fields->tm_year + 1900, fields->tm_mon + 1, fields->tm_mday) * 86400 +
         fields->tm_hour * 3600 + fields->tm_min * 60 + fields->tm_sec;
}

std::optional<ResolvedTimestamp> resolve_log_timestamp(std::string_view timestamp) {
  std::optional<std::tm> fields = timestamp_fields(timestamp);
  if (!fields) return std::nullopt;
  fields->tm_isdst = -1;  // the zone's rules decide
  // -1 is also the moment one second before 1970 UTC; errno tells them
  // apart.
  errno = 0;
  // mktime also fills in tm_gmtoff, read below. Five hours east of UTC, 1970-01-01 04:59:59 gives
  // -1 with errno still 0, which is a valid moment.
  const std::time_t moment = std::mktime(&*fields);
  if (moment == -1 && errno != 0) return std::nullopt;
  return ResolvedTimestamp{.epoch_seconds = moment,
                           .utc_offset_seconds = static_cast<std::int32_t>(fields->tm_gmtoff)};
}

}  // namespace qf
