/*
 * Turns a preview's report into text for a terminal. A full run is render_head,
 * render_message_report for each message, then render_totals; a summary run has render_summary in
 * place of the last two. The functions only read the report and return strings, sharing the small
 * helpers for plurals, colours, escaping and the totals line. Escaping comes before colouring,
 * since shown() would otherwise escape the colour codes as well.
 */
#include "src/preview/report_text.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "shared/src/text/text.h"

namespace qf::preview {
namespace {

constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

// Text from a message, a file name or the configuration, as one line that
// cannot drive the terminal.
std::string shown(std::string_view text) { return escaped_text(text, EscapeFor::Terminal); }

// Only a count of exactly 1 takes the singular: "0 headers", "1 header", "2 headers". The word has
// to be one that forms its plural with "s".
std::string plural(std::size_t count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

// The reset follows the text directly, so the colour does not run on into the line end or the next
// line.
std::string coloured(std::string_view colour, std::string_view text, bool use_colour) {
  if (!use_colour) return std::string(text);
  return std::string(colour) + std::string(text) + std::string(kReset);
}

// The failure's text is returned as it is, not escaped; render_message_report escapes the whole
// result.
std::string summary_of(const MessageReport& message) {
  switch (message.status) {
    case MessageStatus::Unchanged:
      return "no change";
    case MessageStatus::Failed:
      return "not processed: " + message.failure.text;
    case MessageStatus::Changed:
      break;
  }
  return plural(message.changed, "header") + " changed (" + std::to_string(message.removed) +
         " removed, " + std::to_string(message.rewritten) + " rewritten)";
}

std::string totals_line(const MessageTotals& totals) {
  return "Total: " + plural(totals.messages, "message") + ", " + std::to_string(totals.changed) +
         " changed, " + std::to_string(totals.unchanged) + " unchanged, " +
         std::to_string(totals.failed) + " not processed; " + plural(totals.headers, "header") +
         " changed (" + std::to_string(totals.removed) + " removed, " +
         std::to_string(totals.rewritten) + " rewritten); " + plural(totals.warnings, "warning") +
         "\n";
}

std::string unfired_rules_text(const PreviewReport& report) {
  if (report.unfired_rules.empty()) return {};
  std::string out = "Rules that fired in no message:\n";
  for (const std::string& rule : report.unfired_rules) out += "  " + shown(rule) + "\n";
  return out;
}

// The kinds of `tally` under `title`, at most kSummaryKinds of them, each
// with its count and examples; nothing when there is no kind.
std::string render_kinds(std::string_view title, const KindTally& tally) {
  // sorted() returns the kinds by value, and the spans below only point into this vector, so it
  // has to stay alive for the whole function.
  const std::vector<KindCount> kinds = tally.sorted();
  if (kinds.empty()) return {};
  std::string out = std::string(title) + "\n";
  // Without this limit, first() would be asked for more elements than the vector has when there
  // are few kinds, which is undefined behaviour.
  const std::size_t shown_kinds = std::min(kinds.size(), kSummaryKinds);
  for (const KindCount& kind : std::span(kinds).first(shown_kinds)) {
    out += "  " + plural(kind.messages, "message") + ": " + shown(kind.kind) + "\n";
    if (!kind.details.empty()) {
      std::string details;
      for (const std::string& detail : kind.details) {
        details += (details.empty() ? "" : ", ") + shown(detail);
      }
      out += "    such as " + details + (kind.more_details ? ", ..." : "") + "\n";
    }
    std::string examples;
    for (const std::string& name : kind.examples) {
      examples += (examples.empty() ? "" : ", ") + shown(name);
    }
    // The examples are only some of the messages when the count is higher: 5 messages with 3 names
    // end in ", ...".
    if (kind.messages > kind.examples.size()) examples += ", ...";
    out += "    " + std::string(kind.messages == 1 ? "in " : "e.g. ") + examples + "\n";
  }
  // Kinds can be left over because the list is cut, because the tally holds messages under no
  // kind, or both. With 12 kinds and 10 shown the line says "2 more kinds"; if there are untallied
  // messages too, it says "at least 3", as their number of kinds is not known and is counted as
  // one. Their messages are added to those of the 2 kinds not shown.
  if (shown_kinds < kinds.size() || tally.untallied_messages() > 0) {
    std::size_t rest = 0;
    for (const KindCount& kind : std::span(kinds).subspan(shown_kinds)) rest += kind.messages;
    const std::string more = tally.untallied_messages() > 0
                                 ? "at least " + std::to_string(kinds.size() - shown_kinds + 1)
                                 : std::to_string(kinds.size() - shown_kinds);
    out += "  and " + more + " more kinds in " +
           std::to_string(rest + tally.untallied_messages()) +
           " messages in all (--full shows each message)\n";
  }
  return out;
}

}  // namespace

std::string render_head(const PreviewReport& report) {
  std::string out;
  if (!report.config_findings.empty()) out += check::render_findings(report.config_findings) + "\n";
  for (const std::string& note : report.notes) out += shown(note) + "\n\n";
  // The note is for a summary chosen by the number of messages; both flags have to be set, so a
  // summary chosen otherwise gets no note.
  if (report.summary && report.summary_by_count) {
    out += "note: " + std::to_string(report.message_count) +
           " messages, so only the summary is shown; --full shows each message\n\n";
  }
  return out;
}

std::string render_message_report(const MessageReport& message, bool colour) {
  std::string out;
  if (message.status == MessageStatus::Changed) {
    out += render_unified_diff(message.diff, message.name + " (before)", message.name + " (after)",
                               colour);
    // A message can count as changed while its diff is empty, since a rule may fire and write the
    // same text; this line explains why no diff is seen.
    if (message.diff.empty()) {
      out += "(the header block reads as before: a rule put in the same text it found)\n";
    }
    if (!message.rules.empty()) {
      out += "Rules that fired:\n";
      for (const std::string& rule : message.rules) out += shown(rule) + "\n";
    }
  }
  for (const Problem& warning : message.warnings) {
    out += coloured(kYellow, "warning: " + shown(warning.text), colour) + "\n";
  }
  // The name and the summary are escaped first and coloured last. This line is written for every
  // status, after the diff and the warnings.
  out += coloured(kBold, shown(message.name) + ": " + shown(summary_of(message)), colour) + "\n";
  return out;
}

// The totals come last here, to end a long list of messages, while render_summary puts them first.
std::string render_totals(const PreviewReport& report) {
  return unfired_rules_text(report) + totals_line(report.totals);
}

// The rules that changed messages, most messages first.
std::string rule_counts_text(const PreviewReport& report) {
  std::vector<RuleCount> fired;
  std::copy_if(report.rule_counts.begin(), report.rule_counts.end(), std::back_inserter(fired),
               [](const RuleCount& count) { return count.messages > 0; });
  if (fired.empty()) return {};
  // The sort is stable, so rules with equal counts keep the order they have in the report.
  std::stable_sort(fired.begin(), fired.end(), [](const RuleCount& a, const RuleCount& b) {
    return a.messages > b.messages;
  });
  std::string out = "Rules, by the number of messages they changed:\n";
  for (const RuleCount& count : fired) {
    out += "  " + plural(count.messages, "message") + ": " + shown(count.rule) + "\n";
  }
  return out;
}

// A part with nothing to say returns an empty string, heading included, so the parts can be joined
// without checks; only the totals line is always there.
std::string render_summary(const PreviewReport& report) {
  return totals_line(report.totals) +
         render_kinds("Warnings, by the number of messages they concern:", report.warnings) +
         render_kinds("Not processed, by the number of messages:", report.failures) +
         rule_counts_text(report) + unfired_rules_text(report);
}

}  // namespace qf::preview
