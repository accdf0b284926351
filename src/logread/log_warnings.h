// What a monitoring check of the helper's log should flag: files that could
// not be read, a span without entries, a last line too old, runs that ended
// without their exit line, and failure lines. Each warning has a severity
// on the scale that Nagios-style checks use. Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/fileio/file_io.h"
#include "src/logread/log_summary.h"

namespace qf::logread {

// A file named that was not read, or not to its end.
struct UnreadFile {
  std::string name;
  FileError error;
  bool partly = false;  // the lines before the failure were read and counted
};

enum class LogWarningKind : std::uint8_t {
  UnreadFile,   // a file named was passed over, or read only in part
  EmptySpan,    // the span holds no entry: the helper does not run, or cannot log
  StaleLog,     // the last line is older than the age allowed
  SilentEnd,    // a run ended without its exit line: killed, or an internal error
  FailureLines, // the span holds failure lines (ERROR)
};

// The states of a Nagios-style check, which are also its exit statuses.
enum class CheckState : std::uint8_t {
  Ok = 0,
  Warning = 1,
  Critical = 2,
  Unknown = 3,
};

struct LogWarning {
  LogWarningKind kind;
  CheckState severity;  // Warning or Critical
  std::string text;     // one sentence, holding names as read (not escaped)
};

struct WarningOptions {
  // The last line's age in seconds, when its time is known.
  std::optional<std::int64_t> last_line_age;
  // The oldest a last line may be, from --max-age.
  std::optional<std::int64_t> max_age;
};

// Returns the warnings for `summary` and the files in `unread`, the most
// severe first. An empty span and a stale last line are Critical (the
// helper is likely not working at all); the rest are Warning.
std::vector<LogWarning> find_warnings(const LogSummary& summary,
                                      const std::vector<UnreadFile>& unread,
                                      const WarningOptions& options);

// Returns the most severe state of `warnings`: Ok when there is none.
CheckState check_state(const std::vector<LogWarning>& warnings);

// "OK", "WARNING", "CRITICAL", "UNKNOWN".
std::string_view check_state_name(CheckState state);

// The short name of a kind for machine output: "unread_file", "empty_span",
// "stale_log", "silent_end", "failure_lines".
std::string_view warning_kind_name(LogWarningKind kind);

}  // namespace qf::logread
