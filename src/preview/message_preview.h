// One message through the preview: read with the helper's read, rewritten
// in memory by the helper's own core (modify_files taken as true), and
// told as a report: its outcome in the helper's words, the diff of its
// header block, the rule lines, the warnings and the counts. Nothing is
// written. Runs on one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "shared/src/fileio/file_io.h"
#include "src/preview/header_diff.h"
#include "src/preview/inputs.h"
#include "src/preview/problem.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/settings/rewrite_settings.h"

namespace qf::preview {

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

// Returns a report of `name` that was not processed for `failure`.
MessageReport failed_message(std::string name, Problem failure);

// What every message of a run is previewed with.
struct MessageContext {
  const RewriteSettings& settings;   // as configured
  const RewriteSettings& rewriting;  // the same with modify_files=true
  const RewritePatterns& patterns;
  bool details = true;  // make the diff and the rule lines
  const FileSystemCalls& calls = kRealFileSystemCalls;
};

// Reads `message` and returns what the rules make of it. `buffer` is the
// memory one message leaves to the next. `on_events` gets the message's
// rule events (their host-name matches left out), for what the run counts
// over all messages; it may be empty.
MessageReport preview_message(const MessageInput& message, const MessageContext& context,
                              std::string& buffer,
                              const std::function<void(std::span<const RuleEvent>)>& on_events);

}  // namespace qf::preview
