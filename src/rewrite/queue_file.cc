#include "src/rewrite/queue_file.h"

#include <string>
#include <utility>

#include "shared/src/fileio/file_io.h"
#include "shared/src/fileio/replace_file.h"
#include "shared/src/log/logger.h"
#include "src/rewrite/match_patterns.h"
#include "src/rewrite/message.h"
#include "src/rewrite/message_log.h"

namespace qf {

std::string resolve_queue_path(std::string_view path_text, std::string_view base_dir) {
  if (path_text.starts_with('/')) return std::string(path_text);
  std::string path(base_dir);
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += path_text;
  return path;
}

namespace {

// The outcome of a file whose message needs no writing back.
QueueFileOutcome unwritten_outcome(MessageOutcome outcome) {
  switch (outcome) {
    case MessageOutcome::NotUtf8:
      return QueueFileOutcome::NotUtf8;
    case MessageOutcome::NoHeaders:
      return QueueFileOutcome::NoHeaders;
    case MessageOutcome::NoChange:
      return QueueFileOutcome::NoChange;
    case MessageOutcome::DryRun:
      return QueueFileOutcome::DryRun;
    case MessageOutcome::MatchFailed:
      return QueueFileOutcome::MatchFailed;
    case MessageOutcome::Changed:
      break;
  }
  return QueueFileOutcome::Rewritten;  // not reached: Changed is written back
}

// Keeps `memory` for the next file unless it is larger than the limit.
void keep_spare(std::string& spare, std::string&& memory) {
  spare = memory.capacity() <= kSpareBufferLimit ? std::move(memory) : std::string();
}

}  // namespace

QueueFileResult process_queue_file(std::string_view path_text, const RewriteSettings& settings) {
  std::string spare;
  return process_queue_file(path_text, settings, spare);
}

QueueFileResult process_queue_file(std::string_view path_text, const RewriteSettings& settings,
                                   std::string& spare) {
  const std::string path = resolve_queue_path(path_text, settings.tsm_base_dir);
  log_line(LogLevel::Info, log_text::processing(path));

  std::string content = std::move(spare);
  spare = std::string();
  if (auto read = read_whole_file_into(path, content); !read) {
    log_line(LogLevel::Error, log_text::read_failed(path, read.error()));
    keep_spare(spare, std::move(content));
    return QueueFileResult{QueueFileOutcome::ReadFailed, 0, {}};
  }

  // Compiled anew for every message, and before anything is decided, so a
  // broken build shows on the first file.
  auto patterns = compile_match_patterns();
  if (!patterns) {
    return QueueFileResult{QueueFileOutcome::InternalError, 0, patterns.error()};
  }

  MessageRewrite rewrite = rewrite_message(std::move(content), settings, patterns->view());
  log_message_rewrite(rewrite, path, settings);
  // However the file ends, its memory serves the next one.
  struct KeepOnReturn {
    std::string& spare;
    MessageRewrite& rewrite;
    ~KeepOnReturn() { keep_spare(spare, std::move(rewrite.buffer)); }
  } keep{spare, rewrite};
  QueueFileResult result{QueueFileOutcome::Rewritten, rewrite.modification_count, {}};
  if (rewrite.outcome != MessageOutcome::Changed) {
    result.outcome = unwritten_outcome(rewrite.outcome);
    return result;
  }

  if (auto replaced = replace_file_content(path, rewrite.new_content()); !replaced) {
    log_line(LogLevel::Error, log_text::write_failed(path, replaced.error()));
    result.outcome = QueueFileOutcome::WriteFailed;
    return result;
  }
  log_line(LogLevel::Info, log_text::rewritten(path));
  result.outcome = QueueFileOutcome::Rewritten;
  return result;
}

}  // namespace qf
