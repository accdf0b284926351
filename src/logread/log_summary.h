// The counts of a span of the helper's log: the files it came from, what
// the helper was asked, what it did with each queue file, which rules fired
// (by kind, and by name for which host names), the failure lines grouped by
// kind and reason with a few examples, each start-up with its version, and
// the gaps where nothing was written for longer than a given time.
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
inline constexpr std::size_t kMaxStartUps = 10000;
inline constexpr std::size_t kMaxGaps = 10000;
inline constexpr std::size_t kMaxDistinctNames = 10000;
inline constexpr std::size_t kMaxFailureGroups = 1000;
// Example lines kept of each failure group; its count is always whole.
inline constexpr std::size_t kFailureExamples = 3;
// The names of rules and host-name pairs one message may add to the lists:
// a message that strips thousands of distinct headers counts its further
// names under kFloodName, so it cannot push the other messages' rules out.
inline constexpr std::size_t kMaxNewNamesPerMessage = 64;
inline constexpr std::string_view kFloodName = "(more new names within one message)";
inline constexpr std::string_view kOthersName = "(others)";
inline constexpr std::string_view kOtherReasons = "(other reasons)";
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
  std::uint64_t silent_ends = 0;    // start-ups after a run that logged no exit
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
  std::vector<std::string> examples;  // the first kFailureExamples lines, as read
};

// One file read, in the order read (oldest first).
struct ReadFile {
  std::string name;
  bool compressed = false;
  std::string first_timestamp;  // empty for a file without entries
  std::string last_timestamp;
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
  std::vector<ReadFile> files;  // in the order read
  std::string first_timestamp;  // of the span; empty when it holds no entry
  std::string last_timestamp;
  LogCounts counts;
  std::vector<NameCount> rule_kinds;      // "STRIP", "HOSTNAME", ...: busiest first, exact
  std::vector<NameCount> rules;           // by their lines' texts, busiest first
  std::vector<NameCount> hostname_pairs;  // "from -> to", busiest first
  std::vector<FailureGroup> failures;     // largest group first
  std::vector<StartUp> start_ups;         // oldest first
  std::vector<Gap> gaps;                  // oldest first
  // How many start-ups and gaps were counted beyond the lists' bounds.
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

  // Starts the next file; the following lines come from it.
  void begin_file(std::string_view name, bool compressed);
  // Adds one line of the current file, without its LF; `cut` when the
  // reader kept only its start.
  void add_line(std::string_view line, bool cut = false);
  // Adds `count` lines of the current file that are no entries, `cut` of
  // them cut, whose text was not kept: they continue the entry before.
  void add_continuations(std::uint64_t count, std::uint64_t cut);
  // Returns the summary of every line added.
  LogSummary finish() &&;

 private:
  using NameCounts = std::map<std::string, std::uint64_t, std::less<>>;
  // A list of names, and how many new names the current message added.
  struct Names {
    NameCounts counts;
    std::size_t new_in_message = 0;
  };

  void add_entry(const LogLine& entry, std::string_view line);
  void add_rule(const ParsedLogMessage& message, std::string_view text);
  void add_failure(std::string_view kind, std::string_view reason, std::string_view line);
  void count_name(Names& names, std::string_view name);

  SummaryOptions options_;
  bool in_span_ = false;  // the last entry was within the span
  std::optional<std::int64_t> last_seconds_;
  std::string last_stamp_;  // the timestamp that last_seconds_ was read from
  LogKind last_kind_ = LogKind::Other;
  bool seen_entry_ = false;
  LogSummary summary_;
  NameCounts rule_kinds_;
  Names rules_;
  Names hostname_pairs_;
  std::map<std::pair<std::string, std::string>, FailureGroup> failures_;
};

}  // namespace qf::logread
