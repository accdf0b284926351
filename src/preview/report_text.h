// The text of a preview's report: the head (what the configuration check
// says, notes), each message, the totals, and the summary that takes the
// place of the messages for a large folder. Every text from a message, a
// file name or the configuration is escaped for a terminal. Pure
// functions; safe to call from any thread.
#pragma once

#include <string>

#include "src/preview/message_preview.h"
#include "src/preview/preview.h"

namespace qf::preview {

// Returns what comes before the first message: the configuration's
// findings, the notes, and when the number of messages chose the summary,
// a note that says so.
std::string render_head(const PreviewReport& report);

// Returns the text for one message: for a changed one the diff and the
// rule lines, then the warnings when there are any, then the summary line, e.g.
// "msg0001.qf: 7 headers changed (3 removed, 4 rewritten)", "...: no change"
// or "...: not processed: ...". With `colour`, terminal colours are used.
std::string render_message_report(const MessageReport& message, bool colour);

// Returns the closing text: the rules that fired in no message, when there
// are any, one a line under "Rules that fired in no message:", then the
// line with the totals of all messages.
std::string render_totals(const PreviewReport& report);

// Returns the summary: the line with the totals, then each kind of
// warning once under "Warnings, by the number of messages they concern:",
// most messages first, with up to kSummaryExamples of the messages by
// name; then the reasons messages were not processed in the same way, and
// the rules that fired in no message. Each list shows at most
// kSummaryKinds kinds and counts the rest.
std::string render_summary(const PreviewReport& report);

}  // namespace qf::preview
