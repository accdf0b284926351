// The counts of a span of the helper's log: what it was asked, what it did
// with each queue file, which rules fired for which host names, every
// failure line grouped by kind and reason, each start-up with its version,
// and the gaps where nothing was written for longer than a given time.
//
// A LogSummarizer is fed the lines of the log's files oldest first, and
// then hands its LogSummary over. Every list it keeps has a bound, so a log
// of any size is summed in bounded memory; the counts are always whole.
// One instance is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/log/log_codec.h"
#include "src/log_lines/log_lines.h"

namespace qf::logread {

// The longest lists a summary keeps; what is beyond them is counted only.
inline constexpr std::size_t kMaxKeptFailureLines = 10000;
inline constexpr std::size_t kMaxKeptStartUps = 10000;
inline constexpr std::size_t kMaxKeptGaps = 10000;
inline constexpr std::size_t kMaxDistinctNames = 10000;
// The longest text kept of a failure line, a rule's or pair's name, a
// failure's reason or a version: a header name in the log can be as long
// as a message makes it. Longer texts keep their start and kCutMark.
inline constexpr std::size_t kMaxKeptTextBytes = 4096;
inline constexpr std::string_view kCutMark = " [...]";

struct LogCounts {
  std::uint64_t lines = 0;          // lines of the span, continuations included
  std::uint64_t continued = 0;      // lines that continue a message holding a LF
  std::uint64_t cut = 0;            // lines longer than the reader keeps
  std::uint64_t commands = 0;       // protocol lines received
  std::uint64_t cut_commands = 0;   // of them, too long to keep whole
  std::uint64_t start_ups = 0;
  std::uint64_t exits = 0;          // QUIT received or standard input closed
  std::uint64_t messages = 0;       // queue files taken up
  std::uint64_t rewritten = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t dry_run = 0;
  std::uint64_t skipped_not_utf8 = 0;
  std::uint64_t skipped_cr_only = 0;
  std::uint64_t skipped_no_headers = 0;
  std::uint64_t read_failures = 0;
  std::uint64_t write_failures = 0;
  std::uint64_t pattern_search_failures = 0;
  std::uint64_t memory_failures = 0;
  std::uint64_t filter_not_installed = 0;  // start-ups without the system-call filter
  std::uint64_t unknown = 0;          // entries of no known text, at any level
  std::uint64_t other_errors = 0;     // ERROR lines of no known text
  std::uint64_t other_warnings = 0;   // WARN lines of no known text
  std::uint64_t modifications = 0;    // header modifications, summed
  std::uint64_t rule_lines = 0;       // DEBUG lines of the rules

  std::uint64_t failures() const {
    return read_failures + write_failures + pattern_search_failures + memory_failures +
           filter_not_installed + other_errors;
  }
};

// A name with how often it was seen, e.g. a rule or a host-name pair.
struct NameCount {
  std::string name;
  std::uint64_t count = 0;
};

// The failure lines of one kind and reason.
struct FailureGroup {
  std::string kind;    // "read failure", "write failure", ...
  std::string reason;  // the error's words; the whole message for an unknown line
  std::uint64_t count = 0;
  std::vector<std::string> lines;  // as read, oldest first (within the bound)
};

struct StartUp {
  std::string timestamp;
  std::string version;
  std::string file;
  // The helper's line before it was not its exit line: the previous run
  // ended without a word (killed, or an internal error).
  bool after_silent_end = false;
};

struct Gap {
  std::string from;  // timestamp of the last line before the gap
  std::string to;    // timestamp of the first line after it
  std::int64_t seconds = 0;
};

struct LogSummary {
  std::string first_timestamp;  // of the span; empty when it holds no entry
  std::string last_timestamp;
  LogCounts counts;
  std::vector<NameCount> rules;           // busiest first
  std::vector<NameCount> hostname_pairs;  // "from -> to", busiest first
  std::vector<FailureGroup> failures;     // largest group first
  std::vector<StartUp> start_ups;         // oldest first
  std::vector<Gap> gaps;                  // oldest first
  // How many failure lines, start-ups and gaps were counted beyond the
  // lists' bounds.
  std::uint64_t failure_lines_not_kept = 0;
  std::uint64_t start_ups_not_kept = 0;
  std::uint64_t gaps_not_kept = 0;
  std::int64_t gap_limit_seconds = 0;
};

struct SummaryOptions {
  // Entries stamped before this "YYYY-MM-DD HH:MM:SS" are left out.
  std::optional<std::string> since;
  // A gap is a time without a line longer than this.
  std::int64_t gap_limit_seconds = 3600;
};

class LogSummarizer {
 public:
  explicit LogSummarizer(SummaryOptions options);

  // Names the file the following lines come from.
  void begin_file(std::string_view name);
  // Adds one line of the current file, without its LF; `cut` when the
  // reader kept only its start.
  void add_line(std::string_view line, bool cut = false);
  // Returns the summary of every line added.
  LogSummary finish() &&;

 private:
  void add_entry(const LogLine& entry, std::string_view line);
  void add_failure(std::string_view kind, std::string_view reason, std::string_view line);
  void count_name(std::map<std::string, std::uint64_t, std::less<>>& names, std::string_view name);

  SummaryOptions options_;
  std::string file_;
  bool in_span_ = false;  // the last entry was within the span
  std::optional<std::int64_t> last_seconds_;
  std::string last_stamp_;  // the timestamp that last_seconds_ was read from
  LogKind last_kind_ = LogKind::Other;
  bool seen_entry_ = false;
  std::uint64_t failure_lines_kept_ = 0;
  LogSummary summary_;
  std::map<std::string, std::uint64_t, std::less<>> rules_;
  std::map<std::string, std::uint64_t, std::less<>> hostname_pairs_;
  std::map<std::pair<std::string, std::string>, FailureGroup> failures_;
};

}  // namespace qf::logread
