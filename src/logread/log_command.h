// `quillon-filter-preview --log`: reads the helper's log files (current,
// rotated, gzip-compressed), oldest first, and reports the span's counts.
// The preview's main only hands its command line over.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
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

inline constexpr std::string_view kLogUsage =
    "       quillon-filter-preview --log [--since TIME] [--gap DURATION] [--json] LOGFILE...\n";

// True when the command line asks for --log (before any "--").
bool wants_log_command(std::span<const std::string_view> arguments);

struct LogCommandOutput {
  LogVerdict verdict = LogVerdict::NoFailures;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Runs --log with `arguments` (the command line without the program's
// name). `now` is the time that a --since given as a duration counts back
// from. Reads only the files named.
LogCommandOutput run_log_command(std::span<const std::string_view> arguments, std::time_t now);

// Parses the argument of --since: "YYYY-MM-DD", "YYYY-MM-DD HH:MM",
// "YYYY-MM-DD HH:MM:SS" (a 'T' may stand for the space), or a duration
// before `now` ("90m", "24h", "7d"). Returns the timestamp of the log's
// shape it stands for, local time, or nothing when it is none of these.
std::optional<std::string> parse_since(std::string_view text, std::time_t now);

// Parses a duration: a whole number with s, m, h or d after it (seconds
// when there is none), more than zero. Returns seconds, or nothing.
std::optional<std::int64_t> parse_duration(std::string_view text);

}  // namespace qf::logread
