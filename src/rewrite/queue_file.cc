#include "src/rewrite/queue_file.h"

#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "shared/src/fileio/file_io.h"
#include "shared/src/fileio/replace_file.h"
#include "shared/src/log/logger.h"
#include "shared/src/text/hole_format.h"
#include "src/rewrite/match_patterns.h"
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

// Keeps `memory` for the next file unless it is larger than the limit.
void keep_spare(std::string& spare, std::string&& memory) {
  spare = memory.capacity() <= kSpareBufferLimit ? std::move(memory) : std::string();
}

}  // namespace

QueueFileHandler::QueueFileHandler(RewriteSettings settings)
    : settings_(std::move(settings)), hostnames_(settings_.hostname_map) {}

std::expected<QueueFileResult, PatternError> QueueFileHandler::process(std::string_view path_text) {
  // A message may need more memory than there is (a large file, or one of
  // very many headers): any allocation of its work may fail, the read's,
  // the parse's, the rules', a log line's. The file is then left alone, the
  // memory handed back, and the service goes on.
  std::string path;
  try {
    path = resolve_queue_path(path_text, settings_.tsm_base_dir);
    return process_steps(path);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return memory_failure(path.empty() ? path_text : path);
}

QueueFileResult QueueFileHandler::memory_failure(std::string_view path) noexcept {
  spare_ = std::string();
  try {
    log_message(log_text::out_of_memory(path));
  } catch (const std::bad_alloc&) {
  }
  return QueueFileResult{.failure = FileFailure::Memory};
}

std::expected<QueueFileResult, PatternError> QueueFileHandler::process_steps(
    const std::string& path) {
  log_message(log_text::processing(path));

  std::string content = std::exchange(spare_, std::string());
  const auto read = read_file_for_rewrite(path, content, settings_.max_message_size);
  if (!read) {
    log_message(log_text::read_failed(path, read.error()));
    keep_spare(spare_, std::move(content));
    return QueueFileResult{.failure = FileFailure::Read};
  }

  // Compiled anew for every message, and before anything is decided, so a
  // broken build shows on the first file.
  auto patterns = compile_match_patterns();
  if (!patterns) {
    if (!patterns.error().out_of_memory) {
      return std::unexpected(std::move(patterns.error()));
    }
    content = std::string();  // the message's memory goes back before the line is logged
    return memory_failure(path);
  }

  // The events serve only the DEBUG lines, and a block of tiny headers that
  // each fire would cost far more in events than the file itself: they are
  // made only for those lines, which are written as the rules make them.
  const bool rule_lines = log_enabled(kRuleEventLevel);
  RuleEventSink log_events;
  if (rule_lines) {
    log_events = [this](std::span<const RuleEvent> events) {
      for (const RuleEvent& event : events) log_message(log_text::rule_event(event, settings_));
    };
  }
  MessageRewrite rewrite =
      rewrite_message(std::move(content), settings_, patterns->view(&hostnames_),
                      rule_lines ? RuleDetail::Changes : RuleDetail::None, log_events);
  log_message_rewrite(rewrite, path, settings_);
  QueueFileResult result{.outcome = rewrite.outcome,
                         .modification_count = rewrite.modification_count};
  if (rewrite.outcome == MessageOutcome::Changed) {
    if (auto replaced = replace_file_content(*read, rewrite.new_content()); !replaced) {
      log_message(log_text::write_failed(path, replaced.error()));
      result.failure = FileFailure::Write;
    } else {
      // The file is replaced: a failed allocation now can only cost its line.
      try {
        log_message(log_text::rewritten(path));
      } catch (const std::bad_alloc&) {
      }
    }
  }
  keep_spare(spare_, std::move(rewrite.buffer));
  return result;
}

}  // namespace qf
