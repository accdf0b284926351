// Every line the helper logs, defined once: its kind, the level it is
// logged at and its text as a format with holes (shared/src/text/
// hole_format.h). The helper's writers log by kind, so a line's level and
// words stand here only; the log reader reads a line back as the one kind
// of this table it can be. Writers word their values (a path, an error's
// description) and nothing else.
//
// The table is constant; the functions are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/log/log_codec.h"

namespace qf {

// The kinds of line, in the order of kLogLines.
enum class LogKind : std::uint8_t {
  // The service and start-up.
  Command,             // a protocol line received; value: the line
  CutCommand,          // one too long to keep whole; values: bytes dropped, kept start
  StartUp,             // the banner; value: the version
  FilterNotInstalled,  // the system-call filter; value: why
  Quit,                // QUIT received
  InputClosed,         // standard input closed
  // One queue file.
  Processing,     // value: the path
  ReadFailed,     // values: path, reason
  NotUtf8,        // value: reason
  CrOnly,         // value: path
  NoHeaders,      // value: path
  NoChanges,
  Modifications,  // value: the count
  DryRun,
  MatchFailed,  // values: path, reason
  WriteFailed,  // values: path, reason
  OutOfMemory,  // value: path
  Rewritten,    // value: path
  // The rule events of one file.
  StripHeader,      // value: header name
  BrandReceived,    // value: brand text
  MessageIdPrefix,  // value: prefix
  StripXMailer,
  ReplaceXMailer,  // value: the new X-Mailer text
  Hostname,        // values: from, to, header name
  // No line of the table: what a reader of the log calls a line that none
  // of the texts above matches. Never logged.
  Other,
};

inline constexpr std::size_t kLogKindCount = static_cast<std::size_t>(LogKind::Other);

// The level of every rule event line: a writer that would build them only
// for the log asks log_enabled(kRuleEventLevel) first.
inline constexpr LogLevel kRuleEventLevel = LogLevel::Debug;

// One kind of line.
struct LogLineFormat {
  LogKind kind;
  LogLevel level;
  std::string_view format;  // each "{}" one value, in the order LogKind names
  // Bit i set: hole i holds a count, written in decimal digits and nothing
  // else.
  std::uint8_t count_holes = 0;
};

inline constexpr std::array<LogLineFormat, kLogKindCount> kLogLines = {{
    {LogKind::Command, LogLevel::Info, "IN: {}"},
    {LogKind::CutCommand, LogLevel::Warn, "IN, {} bytes dropped beyond the line limit: {}", 0b1},
    {LogKind::StartUp, LogLevel::Info,
     "vantle Quillon Filter v{} \u2014 Quorvel Software GmbH, Berlin (https://quorvel.example)"},
    {LogKind::FilterNotInstalled, LogLevel::Error,
     "System-call filter not installed, serving without it: {}"},
    {LogKind::Quit, LogLevel::Info, "QUIT received, exiting"},
    {LogKind::InputClosed, LogLevel::Info, "stdin closed, exiting"},
    {LogKind::Processing, LogLevel::Info, "Processing: {}"},
    {LogKind::ReadFailed, LogLevel::Error, "Failed to read queue file {}: {}"},
    {LogKind::NotUtf8, LogLevel::Warn, "Header block is not valid UTF-8, skipping: {}"},
    {LogKind::CrOnly, LogLevel::Warn, "Header block line ends are CR only, skipping: {}"},
    {LogKind::NoHeaders, LogLevel::Warn, "No headers found in {}"},
    {LogKind::NoChanges, LogLevel::Info, "No changes needed"},
    {LogKind::Modifications, LogLevel::Info, "{} header modification(s) applied", 0b1},
    {LogKind::DryRun, LogLevel::Info, "modify_files=false \u2014 dry run, file not modified"},
    {LogKind::MatchFailed, LogLevel::Error, "Pattern search failed in {}, file not modified: {}"},
    {LogKind::WriteFailed, LogLevel::Error, "Failed to write queue file {}: {}"},
    {LogKind::OutOfMemory, LogLevel::Error,
     "Out of memory while processing queue file {}, file not modified"},
    {LogKind::Rewritten, LogLevel::Info, "File rewritten successfully: {}"},
    {LogKind::StripHeader, kRuleEventLevel, "  STRIP: {}"},
    {LogKind::BrandReceived, kRuleEventLevel, "  REWRITE Received: TSM product -> ({})"},
    {LogKind::MessageIdPrefix, kRuleEventLevel, "  REWRITE Message-ID: vexio- -> {}"},
    {LogKind::StripXMailer, kRuleEventLevel, "  STRIP: X-Mailer (Tessmark)"},
    {LogKind::ReplaceXMailer, kRuleEventLevel, "  REWRITE X-Mailer -> {}"},
    {LogKind::Hostname, kRuleEventLevel, "  HOSTNAME: {} -> {} in {}"},
}};

// Returns the row of `kind`.
// REQUIRES: `kind` is not LogKind::Other.
constexpr const LogLineFormat& log_line_format(LogKind kind) {
  return kLogLines[static_cast<std::size_t>(kind)];
}

// A line to log: its kind, and its text with the values filled in.
struct LogMessage {
  LogKind kind = LogKind::Other;
  std::string text;
};

// Returns the line of `kind` with `values` in its holes, in order (values
// go in as they are; the log's writer escapes the whole line).
// REQUIRES: `kind` is not LogKind::Other; a count hole gets decimal digits.
LogMessage make_log_message(LogKind kind, std::initializer_list<std::string_view> values);

// Logs `message` at its kind's level (log_line); a message of kind
// LogKind::Other is not logged.
void log_message(const LogMessage& message);

// A logged message read back: its kind and the values in its holes.
struct ParsedLogMessage {
  LogKind kind = LogKind::Other;
  std::vector<std::string_view> values;  // views into the message read
};

// Returns which line of the table `message` (as written: escaped) is at
// `level`, with its values. A count hole matches decimal digits only, and
// where two kinds still match, the one with the longer fixed text wins; a
// text logged at another level than its kind's, or none of the table's,
// is LogKind::Other.
ParsedLogMessage parse_log_message(LogLevel level, std::string_view message);

}  // namespace qf
