// The report of `--log`: a summary of the helper's log for a reader at a
// terminal, or the same as one JSON object for monitoring. Pure functions;
// safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "src/logread/log_summary.h"

namespace qf::logread {

// One file read, in the order read (oldest first).
struct ReadFile {
  std::string name;
  bool compressed = false;
  std::string first_timestamp;  // empty for a file without entries
  std::string last_timestamp;
};

struct LogReport {
  std::vector<ReadFile> files;
  LogSummary summary;
  std::vector<std::string> notes;  // e.g. files that overlap in time
};

// How many rules and host-name pairs the text report lists.
inline constexpr std::size_t kBusiestShown = 10;

// Returns the report as text lines. Bytes of the log that a terminal would
// act on (control characters) are shown in caret notation (printable_line).
std::string render_log_text(const LogReport& report);

// Returns the report as one JSON object and a LF, every list whole (within
// the summary's bounds). Bytes that are not UTF-8 become U+FFFD.
std::string render_log_json(const LogReport& report);

// "1h", "2h 10m", "1h 1s", "3d 4h": `seconds` exactly, in days, hours,
// minutes and seconds, the units that are zero left out.
std::string describe_duration(std::int64_t seconds);

}  // namespace qf::logread
