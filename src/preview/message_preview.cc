#include "src/preview/message_preview.h"

#include <optional>
#include <string_view>
#include <utility>

#include "src/preview/block_layout.h"
#include "src/preview/dkim.h"
#include "src/preview/host_names.h"
#include "src/preview/non_header_lines.h"
#include "src/preview/rule_events.h"
#include "src/preview/traces_left.h"
#include "src/rewrite/header_block.h"
#include "src/rewrite/message.h"
#include "src/rewrite/message_log.h"

namespace qf::preview {
namespace {

// The header block of `content` as a reader of lines sees it. A block cut
// at LF LF that ends in CR holds the first half of its last line's CR LF:
// the helper writes CR LF after each header and then the LF of such a
// file, so every rewritten LF file would otherwise seem to have changed
// its last header.
std::string header_block_of(std::string_view content) {
  const QueueFileParts parts = split_queue_file(content);
  std::string_view block = parts.header_block;
  if (parts.block_line_ending == "\n" && block.ends_with('\r')) block.remove_suffix(1);
  return std::string(block);
}

std::vector<std::string> raw_texts(const std::vector<HeaderRecord>& records) {
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (const HeaderRecord& record : records) texts.emplace_back(record.raw);
  return texts;
}

// Fills in the diff, the rules (both only with `details`), the counts and
// the warnings of a message that the rules changed. `before_block` is its
// header block as it was, `rewrite` what the rules made of it.
void describe_rewrite(std::string_view before_block, const MessageRewrite& rewrite,
                      const RewriteSettings& settings, bool details, MessageReport& report) {
  // The old block passed the UTF-8 check in rewrite_message.
  const std::vector<HeaderRecord> before = parse_header_block(before_block);
  if (details) {
    // The new block is made of the old one's pieces and the configured
    // texts, so it is UTF-8 too.
    const std::string after_block = header_block_of(rewrite.new_content());
    const std::vector<HeaderRecord> after = parse_header_block(after_block);
    report.diff = make_hunks(diff_headers(raw_texts(before), raw_texts(after)));
    for (const RuleEvent& event : rewrite.events) {
      report.rules.push_back(log_text::rule_event(event, settings).text);
    }
  }
  // Each names what it is about (the signature, the pair and host name),
  // not the message.
  for (Problem& warning : signature_warnings(before, changes_by_name(rewrite.events))) {
    report.warnings.push_back(std::move(warning));
  }
  for (Problem& warning : host_name_warnings(rewrite.events, settings)) {
    report.warnings.push_back(std::move(warning));
  }
  report.changed = rewrite.modification_count;
  const ChangeCounts counts = count_changes(rewrite.events);
  report.removed = counts.removed;
  report.rewritten = counts.rewritten;
}

// Warns of each internal name and trace of the server still in
// `delivered_block`, the header block as the helper would deliver it.
void warn_of_traces_left(std::string_view delivered_block, const MessageContext& context,
                         MessageReport& report) {
  const std::vector<HeaderRecord> delivered = parse_header_block(delivered_block);
  auto traces = find_traces_left(delivered, context.rewriting, context.patterns);
  if (!traces) {
    report.warnings.push_back(plain_problem("the search for what the rewrite leaves failed: " +
                                            traces.error().message));
    return;
  }
  for (const TraceLeft& trace : *traces) {
    report.warnings.push_back({describe_trace(trace, context.rewriting), trace_group(trace)});
  }
}

// Why the helper does not process a message that rewrite_message ended
// with `rewrite`; nothing for NoChange and Changed.
std::optional<Problem> outcome_failure(const MessageRewrite& rewrite, const std::string& name,
                                       const RewriteSettings& rewriting) {
  switch (rewrite.outcome) {
    case MessageOutcome::NotUtf8:
      return Problem{log_text::not_utf8(rewrite.utf8_error.value_or(Utf8Error{})).text,
                     "the header block is not UTF-8 text, so the helper skips it"};
    case MessageOutcome::CrOnly:
      return Problem{log_text::cr_only(name).text,
                     "its line ends are CR only, so the helper skips it"};
    case MessageOutcome::NoHeaders:
      return Problem{log_text::no_headers(name).text, "no headers, so the helper skips it"};
    case MessageOutcome::MatchFailed:
      return Problem{log_text::match_failed(name, *rewrite.match_error).text,
                     "a pattern search failed: " + rewrite.match_error->message};
    case MessageOutcome::TooLarge:
      return Problem{log_text::too_large(name, rewriting.max_message_size).text,
                     "the rewritten message would be over max_message_size"};
    case MessageOutcome::DryRun:
      // The rewrite is asked for with modify_files=true.
      return plain_problem("the rules reported a dry run although modify_files=true was set");
    case MessageOutcome::NoChange:
    case MessageOutcome::Changed:
      break;
  }
  return std::nullopt;
}

}  // namespace

MessageReport failed_message(std::string name, Problem failure) {
  MessageReport report;
  report.name = std::move(name);
  report.failure = std::move(failure);
  return report;
}

MessageReport preview_message(const MessageInput& message, const MessageContext& context,
                              std::string& buffer,
                              const std::function<void(std::span<const RuleEvent>)>& on_events) {
  if (auto read = read_message(message, buffer, context.settings.max_message_size, context.calls);
      !read) {
    return failed_message(message.name, std::move(read.error()));
  }
  const std::string before_block = header_block_of(buffer);
  const std::optional<LayoutFault> fault = find_layout_fault(buffer);
  MessageRewrite rewrite = rewrite_message(std::move(buffer), context.rewriting, context.patterns,
                                           RuleDetail::WithHostnameMatches);
  MessageReport report;
  report.name = message.name;
  if (auto failure = outcome_failure(rewrite, message.name, context.rewriting)) {
    report.failure = std::move(*failure);
  } else if (rewrite.outcome == MessageOutcome::NoChange) {
    report.status = MessageStatus::Unchanged;
    warn_of_traces_left(before_block, context, report);
  } else {
    report.status = MessageStatus::Changed;
    describe_rewrite(before_block, rewrite, context.settings, context.details, report);
    warn_of_traces_left(header_block_of(rewrite.new_content()), context, report);
  }
  if (fault) report.warnings.push_back(plain_problem(layout_warning(*fault, rewrite)));
  if (on_events) {
    // Only the host-name warnings above read where a name matched.
    for (RuleEvent& event : rewrite.events) event.hostname_matches.reset();
    on_events(rewrite.events);
  }
  buffer = std::move(rewrite.buffer);
  // The lines of a block with NUL bytes in it are cut out of text of
  // another kind, and saying which of them hold no colon would only add
  // noise to the warning about the bytes.
  const bool nul_bytes = fault && *fault != LayoutFault::CrOnlyLineEnds &&
                         *fault != LayoutFault::NoLineEnd;
  if (report.status == MessageStatus::Failed || nul_bytes) return report;
  if (auto warning = non_header_warning(before_block)) {
    report.warnings.push_back({std::move(*warning), std::string(kNonHeaderWarning)});
  }
  return report;
}

}  // namespace qf::preview
