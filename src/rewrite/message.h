// Rewriting one message in memory: cut the file content into header block,
// separator and body, check the block is UTF-8, parse it, apply the rules
// and assemble the new content. Nothing here touches a file or the log;
// the result says what happened, and message_log.h turns it into the
// helper's log lines. Pure; safe to call from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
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
  // True when the cut found every byte of the block within ASCII, which
  // makes it UTF-8 with no further look; false says nothing.
  bool ascii_block = false;
};

// Cuts `content` at the first CR LF CR LF anywhere, else the first LF LF,
// else treats it all as header block with an empty body.
QueueFileParts split_queue_file(std::string_view content);

// True when `header_block` has a CR but no LF: lines that end with CR
// alone (old Mac files), which the core skips, since the block would be
// read as one header holding the whole message.
bool has_cr_only_line_ends(std::string_view header_block);

enum class MessageOutcome {
  NotUtf8,    // the header block is not UTF-8; nothing was parsed
  CrOnly,     // the header block ends its lines with CR alone; nothing was parsed
  NoHeaders,  // the header block holds no header
  NoChange,   // no rule fired
  DryRun,     // rules fired, but modify_files is false: nothing assembled
  Changed,    // rules fired and the new content is assembled
  MatchFailed,  // a pattern search ended in an error: the message is left as it is
  TooLarge,     // rules fired, and the new content would be over max_message_size
};

// What rewrite_message made of one message.
struct MessageRewrite {
  MessageOutcome outcome = MessageOutcome::NoHeaders;
  std::optional<Utf8Error> utf8_error;  // set for NotUtf8
  std::optional<MatchError> match_error;  // set for MatchFailed
  std::size_t modification_count = 0;   // headers removed or replaced
  // Every change, in the order made, unless they were handed to a sink.
  std::vector<RuleEvent> events;

  // The memory of the content passed in, handed back so that a caller
  // reading one file after another can reuse it; its bytes are the
  // content's for NotUtf8, CrOnly, NoHeaders, NoChange and DryRun. For
  // Changed it holds the whole file as it is to be written back, from
  // `content_offset` on: in the content's own memory whenever the new
  // header block fits into the room of the old one, so the body is not
  // copied, else in memory of its own.
  std::string buffer;
  std::size_t content_offset = 0;

  // For Changed, the file to write back; else empty.
  std::string_view new_content() const {
    if (outcome != MessageOutcome::Changed) return {};
    return std::string_view(buffer).substr(content_offset);
  }
};

// Receives the events of a message as the rules make them, a few hundred
// headers' worth at a time, in order. The span is valid during the call.
using RuleEventSink = std::function<void(std::span<const RuleEvent>)>;

// Rewrites the message `content` (the whole queue file, moved in) with
// `settings` and the compiled `patterns`; the events tell what `detail`
// asks for. With `sink`, the events go to it batch by batch and are not
// kept, so they cost memory for a batch of headers only; a message that
// ends MatchFailed or TooLarge may then have handed some over before.
// A new content over settings.max_message_size ends the rewrite TooLarge
// as soon as what is built passes it: the rules never build more.
MessageRewrite rewrite_message(std::string content, const RewriteSettings& settings,
                               const RewritePatterns& patterns,
                               RuleDetail detail = RuleDetail::Changes,
                               const RuleEventSink& sink = {});

}  // namespace qf
