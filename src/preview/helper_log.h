// Reading the helper's own log after a preview run: its lines, the part
// of it that belongs to one queue file, and what each rewrite line there
// says was done to which header. Pure functions; safe to call from any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/settings/rewrite_settings.h"

namespace qf::preview {

// One line of the log: "YYYY-MM-DD HH:MM:SS LEVEL message".
struct LogEntry {
  std::string level;  // "ERROR", "WARN", "INFO" or "DEBUG"
  std::string message;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// Returns the entries of `text` in order. A line that does not begin with
// a timestamp and a level continues the message before it (a message that
// held a line feed); one before any entry is dropped.
std::vector<LogEntry> parse_helper_log(std::string_view text);

// One rewrite line of the helper ("  STRIP: ...", "  REWRITE ...",
// "  HOSTNAME: ...") and the header it names.
struct RuleLine {
  std::string text;  // the message as logged, its two leading spaces included
  // Lower-case name of the header it changed; nothing for a line of
  // unknown meaning.
  std::optional<std::string> header_name;
  bool removes = false;  // the header was removed, not rewritten
  // For a HOSTNAME line, the position of its pair in the configured
  // hostname_map.
  std::optional<std::size_t> hostname_pair;

  friend bool operator==(const RuleLine&, const RuleLine&) = default;
};

// Returns what `message`, a DEBUG message of the helper, did. `pairs` is
// the configured hostname_map; a HOSTNAME line is matched against its
// pairs, the first that fits wins.
RuleLine classify_rule_line(std::string_view message, std::span<const HostnamePair> pairs);

// What the rewrite lines of one file did to the headers of one name.
struct HeaderChange {
  bool removed = false;
  bool rewritten = false;
};

// Lower-case header name to what was done to headers of that name.
using HeaderChanges = std::map<std::string, HeaderChange, std::less<>>;

// Returns the names that `rules` changed; lines of unknown meaning are
// left out.
HeaderChanges changes_by_name(std::span<const RuleLine> rules);

enum class FileOutcome {
  NoChange,   // "No changes needed"
  Rewritten,  // "File rewritten successfully: ..."
  DryRun,     // "modify_files=false — dry run, file not modified"
  Failed,     // a read, UTF-8, no-header or write message
  NotLogged,  // no "Processing:" line, or none of the endings after it
};

// What the log says about one queue file.
struct FileLog {
  FileOutcome outcome = FileOutcome::NotLogged;
  std::size_t modification_count = 0;  // from "N header modification(s) applied"
  std::vector<RuleLine> rules;
  std::string failure;  // the WARN or ERROR message of a Failed file
};

// Returns what `log` says about the file processed as `path`: the entries
// from the last "Processing: `path`" up to the next "Processing:" or
// "IN:" line.
FileLog find_file_log(std::span<const LogEntry> log, std::string_view path,
                      std::span<const HostnamePair> pairs);

}  // namespace qf::preview
