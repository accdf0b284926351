// One line of the helper's log taken apart: "YYYY-MM-DD HH:MM:SS LEVEL
// message", as shared/src/log writes it, and what the message says, read
// with the helper's own log texts (src/rewrite/message_log.h,
// src/rewrite/queue_file.h, src/service/service_log.h,
// src/sandbox/syscall_filter.h). Pure functions;
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "shared/src/log/logger.h"

namespace qf::logread {

// A line that starts like an entry of the log.
struct LogEntry {
  std::string_view timestamp;  // the 19 characters of local time
  LogLevel level = LogLevel::Info;
  std::string_view message;  // everything after the level and its space
};

// Returns the entry that `line` (without its LF) is, or nothing when it
// does not start with a timestamp of the log's shape, a space, a level name
// and a space: such a line continues a message that held a line feed. The
// views point into `line`.
std::optional<LogEntry> parse_log_entry(std::string_view line);

// Returns the seconds from 1970-01-01 00:00:00 to `timestamp` counted on
// the calendar, as if local time were UTC, or nothing when the fields are
// out of range (the writer's "0000-00-00 00:00:00" for a time it could not
// convert among them). Differences of two such values are real durations
// except across a change of the clock (daylight saving time).
std::optional<std::int64_t> timestamp_seconds(std::string_view timestamp);

// What a message says, as far as the helper's own texts tell.
enum class LineKind : std::uint8_t {
  Command,       // a protocol line received
  CutCommand,    // one too long to keep whole; values: bytes dropped, kept start
  StartUp,       // the banner; value: the version
  Quit,          // QUIT received
  InputClosed,   // standard input closed
  Processing,    // a FILE command's queue file; value: the path
  ReadFailed,    // values: path, reason
  NotUtf8,       // value: reason
  CrOnly,        // value: path
  NoHeaders,     // value: path
  NoChanges,
  Modifications,  // value: the count
  DryRun,
  MatchFailed,  // values: path, reason
  WriteFailed,  // values: path, reason
  OutOfMemory,  // value: path
  Rewritten,    // value: path
  StripHeader,  // value: header name
  BrandReceived,     // value: brand text
  MessageIdPrefix,   // value: prefix
  StripXMailer,
  ReplaceXMailer,  // value: the new X-Mailer text
  Hostname,        // values: from, to, header name
  FilterNotInstalled,  // the system-call filter; value: why
  Other,           // none of the helper's texts
};

// A message with its kind and the values in the holes of its text.
struct ClassifiedMessage {
  LineKind kind = LineKind::Other;
  std::vector<std::string_view> values;  // views into the message
};

// Returns which of the helper's texts `message` is at `level`, with the
// values it holds; a text logged at another level than the helper uses for
// it is Other.
ClassifiedMessage classify_message(LogLevel level, std::string_view message);

}  // namespace qf::logread
