/*
 * Builds one JSON object as text in three pieces that form valid JSON only when joined: json_head
 * opens the object and leaves its "messages" list open, json_message gives one element per call,
 * and json_tail closes the list and the object. Nothing is kept between the calls, so the caller
 * has to keep that order and say which message is first. The helpers that write a whole member put
 * a comma after it unless their last argument is true, so the last member of each object passes
 * true.
 */
#include "src/preview/report_json.h"

#include <string_view>

#include "shared/src/json/json_text.h"

namespace qf::preview {
namespace {

// CannotRun leaves the switch and shares the final return, so every path gives a string. With no
// default case, a compiler can warn when a new kind is not handled here.
std::string_view kind_name(FindingKind kind) {
  switch (kind) {
    case FindingKind::Note: return "note";
    case FindingKind::Warning: return "warning";
    case FindingKind::CannotRun: break;
  }
  return "cannot_run";
}

std::string_view status_name(MessageStatus status) {
  switch (status) {
    case MessageStatus::Changed: return "changed";
    case MessageStatus::Unchanged: return "unchanged";
    case MessageStatus::Failed: break;
  }
  return "not_processed";
}

// Writes warnings and failures alike, so both lists have one shape. The kinds keep the order that
// sorted() gives them.
void append_kinds(std::string& out, std::string_view key, const KindTally& tally) {
  append_json_list(out, key, tally.sorted(), [&](const KindCount& kind) {
    out += '{';
    append_json_field(out, "kind", kind.kind);
    append_json_field(out, "messages", kind.messages);
    append_json_strings(out, "examples", kind.examples);
    append_json_strings(out, "details", kind.details);
    append_json_bool(out, "more_details", kind.more_details, true);
    out += '}';
  });
}

}  // namespace

// Reads only the form, the helper folder, the findings and the notes, not the totals or tallies,
// so it can be called before any message has been counted.
std::string json_head(const PreviewReport& head, std::string_view config) {
  std::string out = "{";
  append_json_field(out, "schema", "quillon-filter-preview");
  append_json_field(out, "schema_version", std::uint64_t{kJsonSchemaVersion});
  append_json_field(out, "form", head.summary ? "summary" : "full");
  append_json_field(out, "config", config);
  // The value is either a string or a bare null, so the key, the value and the comma after them
  // are written separately.
  append_json_key(out, "helper_folder");
  if (head.helper_dir) {
    append_json_string(out, head.helper_dir->string());
  } else {
    out += "null";
  }
  out += ',';
  append_json_list(out, "findings", head.config_findings, [&](const Finding& finding) {
    out += '{';
    append_json_field(out, "file", finding.file);
    append_json_field(out, "line", finding.line);
    append_json_field(out, "kind", kind_name(finding.kind));
    append_json_field(out, "text", finding.message, true);
    out += '}';
  });
  append_json_strings(out, "notes", head.notes);
  append_json_key(out, "messages");
  out += '[';
  return out;
}

std::string json_message(const MessageReport& message, bool first) {
  // The comma goes before an element, not after it, because the caller may not know yet which
  // message is the last: three messages give "{...}", ",{...}", ",{...}".
  std::string out = first ? "{" : ",{";
  append_json_field(out, "name", message.name);
  append_json_field(out, "status", status_name(message.status));
  // "reason" is the one member that depends on the status; a failed message still gets its counts
  // and lists, so a reader finds the other keys in every element.
  if (message.status == MessageStatus::Failed) append_json_field(out, "reason", message.failure.text);
  append_json_field(out, "headers_changed", message.changed);
  append_json_field(out, "removed", message.removed);
  append_json_field(out, "rewritten", message.rewritten);
  append_json_strings(out, "rules", message.rules);
  append_json_list(out, "warnings", message.warnings, [&](const Problem& warning) {
    out += '{';
    append_json_field(out, "text", warning.text);
    append_json_field(out, "kind", warning.kind);
    append_json_field(out, "detail", warning.detail, true);
    out += '}';
  });
  append_json_list(
      out, "diff", message.diff,
      [&](const DiffHunk& hunk) {
        out += '{';
        append_json_field(out, "before_start", hunk.before_start);
        append_json_field(out, "before_count", hunk.before_count);
        append_json_field(out, "after_start", hunk.after_start);
        append_json_field(out, "after_count", hunk.after_count);
        append_json_list(
            out, "lines", hunk.lines,
            [&](const DiffLine& line) {
              out += '{';
              // The enum's value is the mark's own character, so the cast gives it directly, and
              // the string of length 1 makes it JSON text.
              append_json_field(out, "mark", std::string(1, static_cast<char>(line.mark)));
              append_json_field(out, "text", line.text, true);
              out += '}';
            },
            true);
        out += '}';
      },
      true);
  out += '}';
  return out;
}

std::string json_tail(const PreviewReport& report) {
  // Closes the "messages" list that json_head left open, also when no message was written between
  // them, which gives an empty list.
  std::string out = "],";
  const MessageTotals& totals = report.totals;
  append_json_key(out, "totals");
  out += '{';
  append_json_field(out, "messages", totals.messages);
  append_json_field(out, "changed", totals.changed);
  append_json_field(out, "unchanged", totals.unchanged);
  append_json_field(out, "not_processed", totals.failed);
  append_json_field(out, "headers_changed", totals.headers);
  append_json_field(out, "removed", totals.removed);
  append_json_field(out, "rewritten", totals.rewritten);
  append_json_field(out, "warnings", totals.warnings, true);
  out += "},";
  append_kinds(out, "warning_kinds", report.warnings);
  append_kinds(out, "not_processed_kinds", report.failures);
  // Messages that the tally counted without putting them under a kind; they are given apart so
  // that the counts by kind are not taken for complete.
  append_json_key(out, "untallied_messages");
  out += '{';
  append_json_field(out, "warnings", report.warnings.untallied_messages());
  append_json_field(out, "not_processed", report.failures.untallied_messages(), true);
  out += "},";
  append_json_list(out, "rules", report.rule_counts, [&](const RuleCount& count) {
    out += '{';
    append_json_field(out, "rule", count.rule);
    append_json_field(out, "messages", count.messages, true);
    out += '}';
  });
  append_json_strings(out, "unfired_rules", report.unfired_rules);
  append_json_strings(out, "run_failures", report.run_failures);
  append_json_key(out, "internal_error");
  if (report.internal_error) {
    append_json_string(out, *report.internal_error);
  } else {
    out += "null";
  }
  // internal_error is the last member, so no comma follows it; this brace matches the one
  // json_head began with.
  out += "}\n";
  return out;
}

}  // namespace qf::preview
