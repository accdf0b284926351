// The preview: what the real helper does to an administrator's own
// messages under a given configuration, shown before it is trusted with
// modify_files=true. Each message is copied into a scratch folder and the
// helper, copied there with a configuration beside it, rewrites the copies
// while being spoken to as the mail server would speak to it; the
// originals are only read. The report per message holds the diff of the
// header block, the helper's own rule lines and warnings about changes
// that break a DKIM signature or hit only part of a host name.
//
// Runs on one thread; reports failures as values and writes nothing to
// the standard streams itself.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/preview/header_diff.h"

namespace qf::preview {

struct PreviewRequest {
  std::filesystem::path config;                 // the configuration file to try
  std::vector<std::filesystem::path> inputs;    // message files and folders
  std::optional<std::filesystem::path> helper;  // the helper binary, if named
  std::filesystem::path program_dir;            // where this program lies
};

// One message to preview: the name it is shown by, where it lies, and why
// it cannot be previewed, if that is known already.
struct MessageInput {
  std::string name;
  std::filesystem::path path;
  std::optional<std::string> error;
};

// Returns the messages that `inputs` name, in order: a file stands for
// itself; a folder for every regular file directly inside it (symbolic
// links followed, subfolders not entered), sorted by name and shown as
// folder/name. An input that is missing or neither a file nor a folder
// comes back with an error.
std::vector<MessageInput> expand_inputs(std::span<const std::filesystem::path> inputs);

// Returns the helper binary to run: `named` when given, else
// "quillon-filter" in `program_dir`, else the first executable
// "quillon-filter" on PATH. Fails with a text saying what was tried.
[[nodiscard]] std::expected<std::filesystem::path, std::string> find_helper(
    const std::optional<std::filesystem::path>& named, const std::filesystem::path& program_dir);

enum class MessageStatus { Changed, Unchanged, Failed };

struct MessageReport {
  std::string name;
  MessageStatus status = MessageStatus::Failed;
  std::string failure;                // why it was not processed
  std::vector<DiffHunk> diff;         // the header block, before against after
  std::vector<std::string> rules;     // the helper's rule lines, as logged
  std::vector<std::string> warnings;  // signatures broken, partial host names
  std::size_t changed = 0;            // headers the helper counted as changed
  std::size_t removed = 0;
  std::size_t rewritten = 0;
};

struct PreviewReport {
  std::vector<std::string> notes;  // remarks on the configuration
  std::vector<MessageReport> messages;
  std::optional<std::string> helper_failure;  // the helper did not run or answer
};

// The request cannot be carried out at all: the configuration file cannot
// be read or is not UTF-8 text.
struct PreviewError {
  std::string message;
};

// Runs the preview. Fails only for a configuration file that cannot be
// used; a message or a helper that fails is part of the report.
[[nodiscard]] std::expected<PreviewReport, PreviewError> run_preview(const PreviewRequest& request);

// Returns the text for one message: the diff, the rule lines and the
// warnings when there are any, then the summary line, e.g.
// "msg0001.qf: 7 headers changed (3 removed, 4 rewritten)", "...: no change"
// or "...: not processed: ...". With `colour`, terminal colours are used.
std::string render_message_report(const MessageReport& message, bool colour);

// Returns the closing line with the totals of all messages.
std::string render_totals(const PreviewReport& report);

// Returns 0 when every message was processed and the helper ran to its
// end, else 1.
int preview_exit_status(const PreviewReport& report);

}  // namespace qf::preview
