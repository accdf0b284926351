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
#include "src/rewrite/header_block.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/settings/rewrite_settings.h"

namespace qf {

// A queue file cut at its separator. The views point into the file content.
struct QueueFileParts {
  std::string_view header_block;
  std::string_view body;
  std::string_view block_line_ending;  // "\r\n" or "\n"
};

// Cuts `content` at the first CR LF CR LF anywhere, else the first LF LF,
// else treats it all as header block with an empty body.
QueueFileParts split_queue_file(std::string_view content);

// True when `header_block` has a CR but no LF: lines that end with CR
// alone (old Mac files), which the core skips, since the block would be
// read as one header holding the whole message.
bool has_cr_only_line_ends(std::string_view header_block);

// Returns the file as written back: each kept record (its replacement, else
// its raw text) with CR LF, then the block line ending, then the body. The
// buffer is allocated once at its exact size.
std::string assemble_queue_file(const std::vector<HeaderRecord>& records,
                                const QueueFileParts& parts);

// Builds the same bytes as assemble_queue_file inside `content`, the buffer
// that `parts` was cut from, without copying the body: the new header block
// and block line ending are written over the end of the old header block and
// separator, right before the body. Returns the view of the result, which
// ends where `content` ends; or nullopt, with `content` untouched, when the
// new header block is longer than the old one with its separator.
// Records may view `content` itself, as parsing leaves them: the new block
// is built aside, at most the old block's size, and then copied in.
// REQUIRES: `parts` was cut from `content`. Once a view is returned, the
// old header block and every record viewing it no longer hold their text.
std::optional<std::string_view> assemble_queue_file_in_place(
    const std::vector<HeaderRecord>& records, const QueueFileParts& parts, std::string& content);

enum class MessageOutcome {
  NotUtf8,    // the header block is not UTF-8; nothing was parsed
  CrOnly,     // the header block ends its lines with CR alone; nothing was parsed
  NoHeaders,  // the header block holds no header
  NoChange,   // no rule fired
  DryRun,     // rules fired, but modify_files is false: nothing assembled
  Changed,    // rules fired and the new content is assembled
  MatchFailed,  // a pattern search ended in an error: the message is left as it is
};

// What rewrite_message made of one message.
struct MessageRewrite {
  MessageOutcome outcome = MessageOutcome::NoHeaders;
  std::optional<Utf8Error> utf8_error;  // set for NotUtf8
  std::optional<MatchError> match_error;  // set for MatchFailed
  std::size_t modification_count = 0;   // headers removed or replaced
  std::vector<RuleEvent> events;        // every change, in the order made

  // The memory of the content passed in, handed back so that a caller
  // reading one file after another can reuse it. For Changed it holds the
  // whole file as it is to be written back, from `content_offset` on: in
  // the content's own memory whenever the new header block fits into the
  // room of the old one, so the body is not copied, else in memory of its
  // own.
  std::string buffer;
  std::size_t content_offset = 0;

  // For Changed, the file to write back; else empty.
  std::string_view new_content() const {
    if (outcome != MessageOutcome::Changed) return {};
    return std::string_view(buffer).substr(content_offset);
  }
};

// Rewrites the message `content` (the whole queue file, moved in) with
// `settings` and the compiled `patterns`; the events tell what `detail`
// asks for.
MessageRewrite rewrite_message(std::string content, const RewriteSettings& settings,
                               const RewritePatterns& patterns,
                               RuleDetail detail = RuleDetail::Changes);

}  // namespace qf
