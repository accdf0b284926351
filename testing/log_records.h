// Test support: reads the helper's log file back, line by line, checking
// each line's shape: "YYYY-MM-DD HH:MM:SS LEVEL message" ending in LF, with
// a real date and time, a known level and no CR. The line is cut as the
// log reader cuts it (shared/src/log/log_codec.h); the range, CR and LF checks
// are stricter ones of its own. Pure functions; safe from any thread.
//
//   using namespace qf::test;
//   EXPECT_EQ(log_records(read_file(box.log_path())),
//             (std::vector<std::string>{"INFO " + banner, "INFO IN: 1 INTF", ...}));
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qf::test {

// One line of a log file.
struct LogRecord {
  std::string line;       // the line as read, without its LF
  bool well_formed = false;  // timestamp, space, level, space
  bool terminated = false;   // the line ended in LF
  std::string timestamp;  // "YYYY-MM-DD HH:MM:SS", for a well-formed line
  std::string level;      // "ERROR", "WARN", "INFO" or "DEBUG", for a well-formed line
  std::string message;    // what follows the level and its space

  // "LEVEL message" for a well-formed line ending in LF; otherwise the line
  // behind "unterminated: " or "malformed: ", so that a comparison shows it.
  std::string text() const;

  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// True when `text` is a "YYYY-MM-DD HH:MM:SS" timestamp with its fields in
// range (year 0001-9999, month 1-12, day 1-31, hour 0-23, minute and
// second 0-59).
bool is_timestamp(std::string_view text);

// Returns every line of `text` in order, the last one also when it lacks
// its LF.
std::vector<LogRecord> read_log(std::string_view text);

// Returns LogRecord::text() of every line of `text`.
std::vector<std::string> log_records(std::string_view text);

}  // namespace qf::test
