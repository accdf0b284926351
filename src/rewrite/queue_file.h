// Processing of one queued message file for a FILE command: read it,
// rewrite it in memory (message.h), write it back safely (or log the dry
// run), and log what happened. Runs on the main thread, one file at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/settings/rewrite_settings.h"

namespace qf {

enum class QueueFileOutcome {
  ReadFailed,     // logged at ERROR; the file was not touched
  NotUtf8,        // logged at WARN
  NoHeaders,      // logged at WARN
  NoChange,
  DryRun,
  Rewritten,
  WriteFailed,    // logged at ERROR; the file was left as it was
  MatchFailed,    // a pattern search failed, logged at ERROR; the file was not touched
  InternalError,  // a broken build: nothing logged, the helper must end
};

struct QueueFileResult {
  QueueFileOutcome outcome = QueueFileOutcome::ReadFailed;
  std::size_t modification_count = 0;
  std::string internal_error;  // for InternalError: what broke
};

// Processes the queue file named by `path_text` (the FILE argument, already
// trimmed) with `settings`, logs every step and returns how it ended. Only
// InternalError asks anything of the caller; every other outcome is the
// file's own business and is answered like a success.
QueueFileResult process_queue_file(std::string_view path_text, const RewriteSettings& settings);

// The same, reading the file into the memory of `spare` and leaving memory
// for the next file there: a caller that processes one file after another
// keeps one `spare`, so a large message does not pay for fresh pages each
// time. Memory beyond kSpareBufferLimit is given back after each file.
QueueFileResult process_queue_file(std::string_view path_text, const RewriteSettings& settings,
                                   std::string& spare);

inline constexpr std::size_t kSpareBufferLimit = 32 * 1024 * 1024;

// Returns `path_text` unchanged when it starts with "/", else `base_dir`,
// a "/" unless it is empty or already ends with one, and `path_text`.
std::string resolve_queue_path(std::string_view path_text, std::string_view base_dir);

}  // namespace qf
