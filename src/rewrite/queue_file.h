// The FILE handler: processes one queued message file after another for the
// FILE commands. It reads each file, rewrites it in memory (message.h),
// writes it back safely (or logs the dry run) and logs what happened. Main
// thread only: a handler holds one buffer that each file uses in turn.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/rewrite/hostname_search.h"
#include "src/rewrite/message.h"
#include "src/rewrite/pattern_engine.h"
#include "src/settings/rewrite_settings.h"

namespace qf {

// A step around the message core that failed; the file was left as it was.
enum class FileFailure {
  Read,    // logged at ERROR; the core did not run
  Write,   // logged at ERROR after the core's lines
  Memory,  // an allocation failed before anything was written; logged at ERROR
};

// How one queue file ended.
struct QueueFileResult {
  std::optional<FileFailure> failure;
  // The core's outcome, once the file was read. Changed means written back,
  // unless `failure` says the write failed.
  std::optional<MessageOutcome> outcome;
  std::size_t modification_count = 0;
};

class QueueFileHandler {
 public:
  explicit QueueFileHandler(RewriteSettings settings);
  // Holds the spare buffer, which one handler uses file after file.
  QueueFileHandler(const QueueFileHandler&) = delete;
  QueueFileHandler& operator=(const QueueFileHandler&) = delete;

  // Processes the queue file named by `path_text` (the FILE argument,
  // already trimmed, resolved against tsm_base_dir), logs every step and
  // returns how it ended; whatever happens to the file is the file's own
  // business, a failed allocation included (in the digest library and the
  // pattern engine too). Fails only for an internal error of the program (a
  // built-in pattern that cannot be revealed or compiled for another reason
  // than memory), with what broke; nothing is logged for it.
  [[nodiscard]] std::expected<QueueFileResult, PatternError> process(std::string_view path_text);

 private:
  // The steps of process, for the resolved `path`. Throws std::bad_alloc
  // or std::length_error when an allocation fails; once the file has been
  // replaced, nothing it does can.
  std::expected<QueueFileResult, PatternError> process_steps(const std::string& path);

  // Gives back the spare buffer, logs that `path` was not modified for want
  // of memory and returns that failure. Throws nothing.
  QueueFileResult memory_failure(std::string_view path) noexcept;

  const RewriteSettings settings_;
  // Built once over settings_.hostname_map: its cost grows with the number
  // of pairs, and every file uses it as it is.
  const HostnameSearch hostnames_;
  // A file's memory is kept for the next one, so a large message does not
  // pay for fresh pages each time; beyond kSpareBufferLimit it is given back.
  std::string spare_;
};

inline constexpr std::size_t kSpareBufferLimit = 32 * 1024 * 1024;

// Returns `path_text` unchanged when it starts with "/", else `base_dir`,
// a "/" unless it is empty or already ends with one, and `path_text`.
std::string resolve_queue_path(std::string_view path_text, std::string_view base_dir);

}  // namespace qf
