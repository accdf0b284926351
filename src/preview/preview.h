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
#include <span>
#include <string>
#include <vector>

#include "src/check/finding.h"
#include "src/preview/exit_status.h"
#include "src/preview/header_diff.h"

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

struct PreviewRequest {
  std::filesystem::path config;               // the configuration file to try
  std::vector<std::filesystem::path> inputs;  // message files and folders
  // The installed helper whose configuration lookup is followed, if named.
  std::optional<std::filesystem::path> helper;
  std::filesystem::path program_dir;  // where this program lies
  ReportForm form = ReportForm::Automatic;
  // Called after each message with how many are done and how many there
  // are in all; may be empty.
  std::function<void(std::size_t done, std::size_t total)> on_progress;
};

// A warning about a message, or why it was not processed: the whole text
// for this message, and the kind of fault, the same text for every
// message that has it, by which the summary groups them. For a text that
// names nothing of the message itself the two are the same.
struct Problem {
  std::string text;
  std::string kind;

  friend bool operator==(const Problem&, const Problem&) = default;
};

// One message to preview: the name it is shown by, where it lies, and why
// it cannot be previewed, if that is known already.
struct MessageInput {
  std::string name;
  std::filesystem::path path;
  std::optional<Problem> error;
};

// Returns the messages that `inputs` name, in order: a file stands for
// itself; a folder for every regular file directly inside it (symbolic
// links followed, subfolders not entered), sorted by name and shown as
// folder/name. An input that is missing or neither a file nor a folder
// comes back with an error; one that cannot be looked at has the helper's
// own "Failed to read queue file" text.
std::vector<MessageInput> expand_inputs(std::span<const std::filesystem::path> inputs);

enum class MessageStatus { Changed, Unchanged, Failed };

struct MessageReport {
  std::string name;
  MessageStatus status = MessageStatus::Failed;
  Problem failure;  // why it was not processed, in the helper's words
  // The header block, before against after, and the helper's DEBUG line
  // for each rule event; both left empty for a summary.
  std::vector<DiffHunk> diff;
  std::vector<std::string> rules;
  // Signatures broken, partial host names, lines taken for headers, line
  // ends and text the helper cannot read as headers.
  std::vector<Problem> warnings;
  std::size_t changed = 0;  // headers the rules counted as changed
  std::size_t removed = 0;
  std::size_t rewritten = 0;
};

struct PreviewReport {
  // What the configuration check says of the file: first whether the
  // helper reads it at all, then the line checks.
  std::vector<Finding> config_findings;
  std::vector<std::string> notes;  // remarks on the configuration
  bool summary = false;            // only the summary is to be shown
  std::vector<MessageReport> messages;
  // The configured rules that fired in no message; empty when no message
  // could be processed.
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

// Runs the preview. Fails only for a configuration file that cannot be
// used; a message that fails, or a helper that cannot be found, is part of
// the report.
[[nodiscard]] std::expected<PreviewReport, PreviewError> run_preview(const PreviewRequest& request);

// Returns the text for one message: for a changed one the diff and the
// rule lines, then the warnings when there are any, then the summary line, e.g.
// "msg0001.qf: 7 headers changed (3 removed, 4 rewritten)", "...: no change"
// or "...: not processed: ...". With `colour`, terminal colours are used.
std::string render_message_report(const MessageReport& message, bool colour);

// Returns the closing text: the rules that fired in no message, when there
// are any, one a line under "Rules that fired in no message:", then the
// line with the totals of all messages.
std::string render_totals(const PreviewReport& report);

// Returns the summary: the line with the totals, then each kind of
// warning once under "Warnings, by the number of messages they concern:",
// most messages first, with up to kSummaryExamples of the messages by
// name; then the reasons messages were not processed in the same way, and
// the rules that fired in no message. Each list shows at most
// kSummaryKinds kinds and counts the rest.
std::string render_summary(const PreviewReport& report);

inline constexpr std::size_t kSummaryExamples = 3;
inline constexpr std::size_t kSummaryKinds = 20;

// Returns CannotRun for an internal error; else Warnings when the
// configuration check warns, a message was not processed or has a
// warning, or no helper was found; else NothingToReport.
ExitStatus preview_exit_status(const PreviewReport& report);

}  // namespace qf::preview
