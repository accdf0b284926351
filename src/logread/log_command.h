// `quillon-filter-preview --log`: reads the helper's log files (current,
// rotated, gzip-compressed), oldest first, and reports the span's counts.
// The tool's front door (src/tool) reads the command line into a
// LogRequest.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::logread {

// What a run of --log found, for the caller to turn into an exit status.
enum class LogVerdict : std::uint8_t {
  NoFailures,      // the span holds no failure line
  FailuresInSpan,  // it holds at least one (an ERROR line)
  CannotRun,       // wrong usage, or a file that cannot be read
};

inline constexpr std::int64_t kDefaultGapSeconds = 3600;

// One run of --log.
struct LogRequest {
  std::vector<std::string> files;       // the log files, in any order
  std::optional<std::string> since;     // only lines from this timestamp on
  std::int64_t gap_seconds = kDefaultGapSeconds;  // silences longer than this are gaps
  bool json = false;                    // the report as one JSON object
};

struct LogCommandOutput {
  LogVerdict verdict = LogVerdict::NoFailures;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Runs --log: reads only the files of `request`. A file that cannot be
// read makes the verdict CannotRun, with its error for standard error.
LogCommandOutput run_log_command(const LogRequest& request);

// Parses the argument of --since: "YYYY-MM-DD", "YYYY-MM-DD HH:MM",
// "YYYY-MM-DD HH:MM:SS" (a 'T' may stand for the space), or a duration
// before `now` ("90m", "24h", "7d"). Returns the timestamp of the log's
// shape it stands for, local time, or nothing when it is none of these.
std::optional<std::string> parse_since(std::string_view text, std::time_t now);

// Parses a duration: a whole number with s, m, h or d after it (seconds
// when there is none), more than zero. Returns seconds, or nothing.
std::optional<std::int64_t> parse_duration(std::string_view text);

}  // namespace qf::logread
