// The report of `--log`: a summary of the helper's log for a reader at a
// terminal, the same as one JSON object, a Nagios-style status line, and
// the counts as a Prometheus textfile (the text exposition format that
// node_exporter's textfile collector reads). Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/logread/log_summary.h"
#include "src/logread/log_warnings.h"

namespace qf::logread {

// The version of the JSON object's shape: raised whenever a key changes
// meaning or goes away (a new key does not raise it).
inline constexpr int kLogJsonSchemaVersion = 1;

struct LogReport {
  LogSummary summary;
  std::vector<UnreadFile> unread;  // the files passed over, in the order named
  std::vector<std::string> notes;  // e.g. files that overlap in time
  std::vector<LogWarning> warnings;
  // How long ago the span's last line was written, when its time is known.
  std::optional<std::int64_t> last_line_age_seconds;
};

// How many rules and host-name pairs the text report lists.
inline constexpr std::size_t kBusiestShown = 10;

// Returns the report as text lines. Every text that comes from the log or
// a file name is escaped for a terminal (escaped_text).
std::string render_log_text(const LogReport& report);

// Returns the report as one JSON object and a LF, every list whole (within
// the summary's bounds). Each timestamp is an object: the log's local time,
// its offset from UTC and its seconds since the epoch, as the process's
// time zone places it (the offset and the seconds are null for a time it
// cannot place). Bytes that are not UTF-8 become U+FFFD.
std::string render_log_json(const LogReport& report);

// Returns one status line, "QUILLON-FILTER-LOG STATE - what | counts", and
// a LF: the state and the warnings (or the span) before the bar, the counts
// as performance data after it.
std::string render_log_nagios(const LogReport& report);

// Returns the status line of a check that could not run: UNKNOWN, with
// `reason`, and a LF.
std::string render_log_nagios_unknown(std::string_view reason);

// Returns the counts as metrics in the Prometheus text format: messages by
// outcome, failures by kind, start-ups and commands as counters, the time
// of the last line (when it is known) and the number of warnings as
// gauges. No sample carries a timestamp, which the textfile collector
// refuses.
std::string render_log_prometheus(const LogReport& report);

// "1h", "2h 10m", "1h 1s", "3d 4h": `seconds` exactly, in days, hours,
// minutes and seconds, the units that are zero left out.
std::string describe_duration(std::int64_t seconds);

}  // namespace qf::logread
