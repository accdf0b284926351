// Rewriting one message in memory: cut the file content into header block,
// separator and body, check the block is UTF-8, parse it, apply the rules
// and assemble the new content. Nothing here touches a file or the log;
// the result says what happened, and message_log.h turns it into the
// helper's log lines. Pure; safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/text/text.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/settings/rewrite_settings.h"

namespace qf {

enum class MessageOutcome {
  NotUtf8,    // the header block is not UTF-8; nothing was parsed
  NoHeaders,  // the header block holds no header
  NoChange,   // no rule fired
  DryRun,     // rules fired, but modify_files is false: nothing assembled
  Changed,    // rules fired and the new content is assembled
};

// What rewrite_message made of one message.
struct MessageRewrite {
  MessageOutcome outcome = MessageOutcome::NoHeaders;
  std::optional<Utf8Error> utf8_error;  // set for NotUtf8
  std::size_t modification_count = 0;   // headers removed or replaced
  std::vector<RuleEvent> events;        // every change, in the order made

  // For Changed: the whole file as it is to be written back. It lies in
  // `buffer` from `content_offset` to the end; the buffer is the content
  // that was passed in whenever the new header block fits into the room
  // of the old one, so the body is not copied.
  std::string buffer;
  std::size_t content_offset = 0;

  std::string_view new_content() const {
    return std::string_view(buffer).substr(content_offset);
  }
};

// Rewrites the message `content` (the whole queue file, moved in) with
// `settings` and the compiled `patterns`.
MessageRewrite rewrite_message(std::string content, const RewriteSettings& settings,
                               const RewritePatterns& patterns);

}  // namespace qf
