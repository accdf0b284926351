/*
 * Splits a log line into timestamp, level and message, turns the timestamp into seconds, and finds
 * which known text a message is. parse_log_entry checks nothing but the form, so a stamp it
 * accepts can still be refused by timestamp_seconds, which adds the range checks. classify_message
 * takes the level and message that parse_log_entry yields and walks a constant table. No state is
 * kept between calls, and the results are views into the caller's text, which must outlive them.
 */
#include "src/logread/log_entry.h"

#include <array>
#include <string_view>

#include "shared/src/text/hole_format.h"
#include "src/rewrite/message_log.h"
#include "src/rewrite/queue_file.h"
#include "src/sandbox/syscall_filter.h"
#include "src/service/service_log.h"

namespace qf::logread {
namespace {

// A 'd' stands for one decimal digit and every other character for itself, so the length of this
// string is also the required length of a stamp.
constexpr std::string_view kTimestampShape = "dddd-dd-dd dd:dd:dd";

// Tests form alone: "9999-99-99 99:99:99" passes here, and timestamp_seconds is what turns it
// down.
bool has_timestamp_shape(std::string_view text) {
  if (text.size() != kTimestampShape.size()) return false;
  for (std::size_t i = 0; i < kTimestampShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kTimestampShape[i] == 'd' ? !digit : text[i] != kTimestampShape[i]) return false;
  }
  return true;
}

// REQUIRES: digits at each of the `count` places from `at`; nothing is checked here, so
// has_timestamp_shape must have passed first.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar (the well-known era computation).
std::int64_t days_from_civil(int year, int month, int day) {
  // January and February count as the end of the year before, which puts the leap day last in the
  // year. The caller refuses year 0, so `year` stays at 0 or above and the plain division below
  // rounds the right way.
  year -= month <= 2 ? 1 : 0;
  const int era = year / 400;
  const int year_of_era = year - era * 400;
  // Counts from March 1 as day 0: February 29 gives (153 * 11 + 2) / 5 + 29 - 1 = 365.
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 2000-03-01 the era is 5 and day_of_era 0, so 5 * 146097 - 719468 = 11017 days.
  return std::int64_t{era} * 146097 + day_of_era - 719468;
}

struct KnownText {
  LineKind kind;
  LogLevel level;
  std::string_view format;
};

// Every text the helper writes, at the level it writes it. A text that is
// also a value of a more general one (the X-Mailer strip is a STRIP line)
// comes first.
constexpr std::array kKnownTexts = {
    KnownText{LineKind::Command, LogLevel::Info, log_text::kProtocolLine},
    KnownText{LineKind::CutCommand, LogLevel::Warn, log_text::kCutProtocolLine},
    KnownText{LineKind::StartUp, LogLevel::Info, log_text::kBanner},
    KnownText{LineKind::FilterNotInstalled, LogLevel::Error, kFilterNotInstalledLogText},
    KnownText{LineKind::Quit, LogLevel::Info, log_text::kQuitReceived},
    KnownText{LineKind::InputClosed, LogLevel::Info, log_text::kStdinClosed},
    KnownText{LineKind::Processing, LogLevel::Info, log_text::kProcessing},
    KnownText{LineKind::ReadFailed, LogLevel::Error, log_text::kReadFailed},
    KnownText{LineKind::NotUtf8, LogLevel::Warn, log_text::kNotUtf8},
    KnownText{LineKind::CrOnly, LogLevel::Warn, log_text::kCrOnly},
    KnownText{LineKind::NoHeaders, LogLevel::Warn, log_text::kNoHeaders},
    KnownText{LineKind::NoChanges, LogLevel::Info, log_text::kNoChanges},
    KnownText{LineKind::Modifications, LogLevel::Info, log_text::kModificationsApplied},
    KnownText{LineKind::DryRun, LogLevel::Info, log_text::kDryRun},
    KnownText{LineKind::MatchFailed, LogLevel::Error, log_text::kMatchFailed},
    KnownText{LineKind::WriteFailed, LogLevel::Error, log_text::kWriteFailed},
    KnownText{LineKind::OutOfMemory, LogLevel::Error, log_text::kOutOfMemory},
    KnownText{LineKind::Rewritten, LogLevel::Info, log_text::kRewritten},
    KnownText{LineKind::StripXMailer, LogLevel::Debug, log_text::kStripXMailer},
    KnownText{LineKind::StripHeader, LogLevel::Debug, log_text::kStripHeader},
    KnownText{LineKind::BrandReceived, LogLevel::Debug, log_text::kBrandReceived},
    KnownText{LineKind::MessageIdPrefix, LogLevel::Debug, log_text::kMessageIdPrefix},
    KnownText{LineKind::ReplaceXMailer, LogLevel::Debug, log_text::kReplaceXMailer},
    KnownText{LineKind::Hostname, LogLevel::Debug, log_text::kHostname},
};

}  // namespace

std::optional<LogEntry> parse_log_entry(std::string_view line) {
  constexpr std::size_t kStamp = kTimestampShape.size();
  // The length test must come first: it keeps line[kStamp] in range and leaves at least one
  // character for the level.
  if (line.size() <= kStamp + 1 || line[kStamp] != ' ' ||
      !has_timestamp_shape(line.substr(0, kStamp))) {
    return std::nullopt;
  }
  const std::string_view rest = line.substr(kStamp + 1);
  for (const LogLevel level : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug}) {
    const std::string_view name = log_level_name(level);
    // The size test guards the index after the name. The space must be there even before an empty
    // message: "WARN " is an entry, "WARN" is not.
    if (rest.size() > name.size() && rest.starts_with(name) && rest[name.size()] == ' ') {
      return LogEntry{line.substr(0, kStamp), level, rest.substr(name.size() + 1)};
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> timestamp_seconds(std::string_view timestamp) {
  if (!has_timestamp_shape(timestamp)) return std::nullopt;
  const int year = digits_at(timestamp, 0, 4);
  const int month = digits_at(timestamp, 5, 2);
  const int day = digits_at(timestamp, 8, 2);
  const int hour = digits_at(timestamp, 11, 2);
  const int minute = digits_at(timestamp, 14, 2);
  const int second = digits_at(timestamp, 17, 2);
  // A leap second (60) is let through: the clock may write one.
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  // The 64-bit day count makes the whole sum 64-bit. A second of 60 gives the same number as the
  // first second of the next minute.
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// The first row with the same level and a matching format wins, so the order of the table decides
// between texts that overlap.
ClassifiedMessage classify_message(LogLevel level, std::string_view message) {
  for (const KnownText& known : kKnownTexts) {
    if (known.level != level) continue;
    if (auto values = match_holes(known.format, message)) {
      return ClassifiedMessage{known.kind, std::move(*values)};
    }
  }
  return ClassifiedMessage{};
}

}  // namespace qf::logread
