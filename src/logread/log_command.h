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

#include "src/logread/log_report.h"
#include "src/logread/log_warnings.h"

namespace qf::logread {

// What a run of --log found, for the caller to turn into an exit status.
enum class LogVerdict : std::uint8_t {
  Clean,      // nothing to flag
  Warnings,   // at least one warning: failure lines, an empty span, a file passed over, ...
  CannotRun,  // the textfile that was asked for cannot be written
};

inline constexpr std::int64_t kDefaultGapSeconds = 3600;

// The most log files one run reads: each is held open from the first look
// at it to the end of its turn.
inline constexpr std::size_t kMaxLogFiles = 512;

// How the report is given on standard output.
enum class LogReportForm : std::uint8_t {
  Text,
  Json,    // one JSON object
  Nagios,  // one status line of a Nagios-style check
};

// One run of --log.
struct LogRequest {
  std::vector<std::string> files;       // the log files, in any order
  std::optional<std::string> since;     // only lines from this timestamp on
  std::int64_t gap_seconds = kDefaultGapSeconds;  // silences longer than this are gaps
  LogReportForm form = LogReportForm::Text;
  // Where to write the counts as a Prometheus textfile, if anywhere.
  std::optional<std::string> prometheus_file;
  // The oldest the span's last line may be, in seconds, before a warning.
  std::optional<std::int64_t> max_age_seconds;
  // The time the last line's age counts to.
  std::time_t now = 0;
};

struct LogCommandOutput {
  LogVerdict verdict = LogVerdict::Clean;
  // With LogReportForm::Nagios: the check's state, which is then the exit
  // status as well.
  std::optional<CheckState> check_state;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Reads the files of `request` (only those), each opened and read once,
// oldest first, into a report: the counts of the span, the files passed
// over (one that is not a regular file or cannot be read), the notes and
// the warnings. Writes nothing.
LogReport read_log_report(const LogRequest& request);

// Runs --log: reads only the files of `request`, each opened and read
// once, and writes only its textfile. A file that is not a regular file or
// cannot be read is passed over with a warning, and the report covers the
// rest.
// REQUIRES: `request.files` holds at most kMaxLogFiles names.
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
