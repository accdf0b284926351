// The preview: what the helper does to an administrator's own messages
// under a given configuration, shown before it is trusted with
// modify_files=true. The configuration is read as the helper reads it, and
// each message is rewritten in memory by the helper's own code with
// modify_files taken as true; the messages are only read, and nothing is
// written anywhere. The report per message holds the diff of the header
// block, the helper's log line for each rule that fired and warnings about
// changes that break a DKIM signature, hit only part of a host name or
// take body lines for headers; the totals name the rules that fired in no
// message. For a folder of many messages the summary takes the place of
// the messages: the totals and each kind of warning once, with how many
// messages have it and a few of them by name.
//
// Runs on one thread; reports failures as values and writes nothing to
// the standard streams itself.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/src/fileio/file_io.h"
#include "src/check/finding.h"
#include "src/preview/exit_status.h"
#include "src/preview/rule_events.h"
#include "src/preview/run_tally.h"

namespace qf::preview {

// The preview reports what it finds in the configuration as the check does.
using check::Finding;
using check::FindingKind;

// Up to this many messages the report shows each of them by default;
// above it, only the summary.
inline constexpr std::size_t kFullReportLimit = 20;

enum class ReportForm {
  Automatic,  // each message up to kFullReportLimit of them, else the summary
  Full,       // each message, however many
  Summary,    // only the summary, however few
};

struct PreviewReport;

struct PreviewRequest {
  std::filesystem::path config;               // the configuration file to try
  std::vector<std::filesystem::path> inputs;  // message files and folders
  // The installed helper whose configuration lookup is followed, if named.
  std::optional<std::filesystem::path> helper;
  std::filesystem::path program_dir;  // where this program lies
  ReportForm form = ReportForm::Automatic;
  // Called once, before the first message, with the report as far as it
  // goes then: the configuration's findings, the notes, the form, how many
  // messages there are. May be empty.
  std::function<void(const PreviewReport& head)> on_start;
  // Called with each message's report as soon as it is made, in order;
  // nothing of it is kept afterwards. Without details for a summary. May
  // be empty.
  std::function<void(const MessageReport& message)> on_message;
  // Called after each message with how many are done and how many there
  // are in all; may be empty.
  std::function<void(std::size_t done, std::size_t total)> on_progress;
  // The file calls of every read of a message.
  const FileSystemCalls* calls = &kRealFileSystemCalls;
};

struct PreviewReport {
  // What the configuration check says of the file: first whether the
  // helper reads it at all, then the line checks.
  std::vector<Finding> config_findings;
  std::vector<std::string> notes;  // remarks on the configuration
  bool summary = false;            // only the summary is to be shown
  bool summary_by_count = false;   // chosen so by the number of messages
  std::size_t message_count = 0;   // the messages the inputs name
  // Counted over every message, kept whatever the form.
  MessageTotals totals;
  KindTally warnings;  // the kinds of warnings
  KindTally failures;  // why messages were not processed
  // Each configured rule with the number of messages it changed, and
  // those that fired in no message; both empty when no message could be
  // processed.
  std::vector<RuleCount> rule_counts;
  std::vector<std::string> unfired_rules;
  // The folder that really holds the helper (symbolic links resolved),
  // where it looks for its configuration first; nothing when no helper
  // was found.
  std::optional<std::filesystem::path> helper_dir;
  // What went wrong for the run as a whole: no helper found.
  std::vector<std::string> run_failures;
  // The built-in patterns cannot be used, so no message was processed.
  std::optional<std::string> internal_error;
};

// The request cannot be carried out at all: the configuration file cannot
// be read or is not UTF-8 text.
struct PreviewError {
  std::string message;
};

// Runs the preview: the configuration first, then each message in turn,
// handed to the request's on_message as it is done; what is kept for the
// whole run does not grow with the number of messages. Fails only for a
// configuration file that cannot be used, before any callback; a message
// that fails, or a helper that cannot be found, is part of the report.
[[nodiscard]] std::expected<PreviewReport, PreviewError> run_preview(const PreviewRequest& request);

// Returns CannotRun for an internal error; else Warnings when the
// configuration check warns, a message was not processed or has a
// warning, or no helper was found; else NothingToReport.
ExitStatus preview_exit_status(const PreviewReport& report);

}  // namespace qf::preview
