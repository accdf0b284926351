/*
 * Turns one LogReport into four outputs: terminal text, a JSON object, a Nagios status line and
 * Prometheus metrics. The public render functions at the end build a single string by handing it
 * to small helpers that append to it, so the order of their calls is the order of the output.
 * Tables of member pointers into LogCounts drive the loops over counts, which keeps names and
 * order the same between the formats. Text and JSON share the notes that all_notes derives, while
 * JSON and the status line both take their state from check_state over the same warnings. Nothing
 * is kept between calls; the only shared data are constants.
 */
#include "src/logread/log_report.h"

#include <cstdio>
#include <string_view>

#include "shared/src/log/log_codec.h"
#include "shared/src/json/json_text.h"
#include "shared/src/text/text.h"
#include "src/logread/log_file.h"

namespace qf::logread {
namespace {

using Count = std::uint64_t LogCounts::*;

// What became of the messages: the text report's words, the key of the
// JSON counts and the outcome label of the metrics.
struct Outcome {
  // Shown in the counts table behind two blanks, which indent it below "Messages".
  std::string_view text;
  // Also the performance-data label of the status line. It is written there and in the metric
  // label as it stands, so it must hold no blank, quote, backslash or equals sign.
  std::string_view key;
  // A pointer to a member, read as counts.*count, so that one table serves whichever LogCounts is
  // being rendered.
  Count count;
};
// A row added here appears in all four outputs and also enters the sum in outcomes(), which
// decides whether all_notes reports messages without an outcome. A count must therefore stand here
// once, and only if it marks the end of a message.
constexpr Outcome kOutcomes[] = {
    {"rewritten", "rewritten", &LogCounts::rewritten},
    {"unchanged", "unchanged", &LogCounts::unchanged},
    {"dry run", "dry_run", &LogCounts::dry_run},
    {"skipped, not UTF-8", "skipped_not_utf8", &LogCounts::skipped_not_utf8},
    {"skipped, CR-only lines", "skipped_cr_only", &LogCounts::skipped_cr_only},
    {"skipped, no headers", "skipped_no_headers", &LogCounts::skipped_no_headers},
    {"read failures", "read_failures", &LogCounts::read_failures},
    {"write failures", "write_failures", &LogCounts::write_failures},
    {"pattern-search failures", "pattern_search_failures", &LogCounts::pattern_search_failures},
    {"memory failures", "memory_failures", &LogCounts::memory_failures},
};

// A count under a name of the output.
struct NamedCount {
  // A JSON key in kCountKeys, but a metric label value in kFailureKinds, where it is written
  // without escaping.
  std::string_view name;
  // Four of the counts in kFailureKinds are in kOutcomes as well, so a read failure shows up in
  // both metric families; the two families must not be added together.
  Count count;
};

// The failure lines by kind, as the metrics label them; their sum is
// LogCounts::failures().
constexpr NamedCount kFailureKinds[] = {
    {"read", &LogCounts::read_failures},
    {"write", &LogCounts::write_failures},
    {"pattern_search", &LogCounts::pattern_search_failures},
    {"memory", &LogCounts::memory_failures},
    {"filter_not_installed", &LogCounts::filter_not_installed},
    {"other_error", &LogCounts::other_errors},
};

// The counts besides the outcomes under their JSON keys, in the order the
// object lists them.
constexpr NamedCount kCountKeys[] = {
    {"lines", &LogCounts::lines},
    {"commands", &LogCounts::commands},
    {"cut_commands", &LogCounts::cut_commands},
    {"start_ups", &LogCounts::start_ups},
    {"exits", &LogCounts::exits},
    {"silent_ends", &LogCounts::silent_ends},
    {"messages", &LogCounts::messages},
    {"filter_not_installed", &LogCounts::filter_not_installed},
    {"unknown_lines", &LogCounts::unknown},
    {"other_errors", &LogCounts::other_errors},
    {"other_warnings", &LogCounts::other_warnings},
    {"modifications", &LogCounts::modifications},
    {"rule_lines", &LogCounts::rule_lines},
    {"continued_lines", &LogCounts::continued},
    {"cut_lines", &LogCounts::cut},
};

// Adds up the rows of kOutcomes, so it follows the table by itself. all_notes compares the sum
// with the number of messages.
std::uint64_t outcomes(const LogCounts& counts) {
  std::uint64_t sum = 0;
  for (const Outcome& outcome : kOutcomes) sum += counts.*outcome.count;
  return sum;
}

// The one place where the text report chooses its escaping. Use it for names, reasons and log
// lines; the report's own fixed words are appended directly.
std::string shown(std::string_view text) { return escaped_text(text, EscapeFor::Terminal); }

// ---- Text

// One line of the counts table: the name, blanks to a column, the number.
void count_line(std::string& out, std::string_view name, std::uint64_t count) {
  // The offset at which the number starts: "Messages" has 8 characters, so it gets 1 blank and 19
  // more. A name of 27 characters or longer gets just the one blank, as "Start-ups without the
  // filter" with its 28, whose number starts one column later.
  constexpr std::size_t kColumn = 28;
  out += name;
  out += ' ';
  // The comparison has to come before the subtraction: the sizes are unsigned, and for a name of
  // 28 characters 28 - 28 - 1 would wrap to a huge number of blanks.
  out.append(name.size() + 1 < kColumn ? kColumn - name.size() - 1 : 0, ' ');
  out += std::to_string(count);
  out += '\n';
}

// Writes a line for each file, then the span of the summary. An empty first timestamp stands for
// "no entries", and it is tested for each file and for the span separately.
void text_files(std::string& out, const LogReport& report) {
  for (const ReadFile& file : report.summary.files) {
    out += "Read " + shown(file.name);
    if (file.compressed) out += " (gzip)";
    if (file.first_timestamp.empty()) {
      out += ": no entries\n";
    } else {
      out += ": " + file.first_timestamp + " to " + file.last_timestamp + "\n";
    }
  }
  const LogSummary& summary = report.summary;
  if (summary.first_timestamp.empty()) {
    out += "No entries in the span.\n";
  } else {
    out += "Span: " + summary.first_timestamp + " to " + summary.last_timestamp + ", " +
           std::to_string(summary.counts.lines) + " lines\n";
  }
  // An age below zero, from a last line dated ahead of the clock, is left out here because "ago"
  // would make no sense of it. JSON and the status line print the number with its sign.
  if (const auto age = report.last_line_age_seconds; age && *age >= 0) {
    out += "Last line: " + describe_duration(*age) + " ago\n";
  }
}

// The outcome rows are printed even when zero, so the table keeps its shape from one report to the
// next. The rows under an `if` appear only when there is something to tell.
void text_counts(std::string& out, const LogCounts& counts) {
  out += "\n";
  count_line(out, "Commands", counts.commands);
  if (counts.cut_commands > 0) count_line(out, "  cut at the line limit", counts.cut_commands);
  count_line(out, "Start-ups", counts.start_ups);
  count_line(out, "Messages", counts.messages);
  for (const Outcome& outcome : kOutcomes) {
    // The std::string is needed because a literal and a string_view cannot be joined with +. The
    // temporary lives until count_line returns, so the view it takes stays valid.
    count_line(out, "  " + std::string(outcome.text), counts.*outcome.count);
  }
  count_line(out, "Header modifications", counts.modifications);
  if (counts.filter_not_installed > 0) {
    count_line(out, "Start-ups without the filter", counts.filter_not_installed);
  }
  if (counts.unknown > 0) count_line(out, "Lines of no known text", counts.unknown);
  if (counts.other_errors > 0) count_line(out, "  ERROR", counts.other_errors);
  if (counts.other_warnings > 0) count_line(out, "  WARN", counts.other_warnings);
}

// Prints the names in the order given and does not sort, so a list titled "Busiest" must arrive
// with the highest counts first. With 13 names and `most` at 10 it prints ten rows and "and 3
// more"; an empty list prints nothing, not even its title.
void text_names(std::string& out, std::string_view title, const std::vector<NameCount>& names,
                std::size_t most) {
  if (names.empty()) return;
  out += "\n";
  out += title;
  out += ":\n";
  for (std::size_t i = 0; i < names.size() && i < most; ++i) {
    // Room enough for the longest case: a 64-bit count has at most 20 digits, then come two blanks
    // and the terminating zero. Counts of up to 8 digits are right-aligned; longer ones push the
    // name to the right.
    char number[32];
    std::snprintf(number, sizeof number, "%8llu  ",
                  static_cast<unsigned long long>(names[i].count));
    out += number;
    out += shown(names[i].name);
    out += '\n';
  }
  if (names.size() > most) out += "  and " + std::to_string(names.size() - most) + " more\n";
}

// The total comes from the counters, the groups from the summary's list. A group holds only some
// of its lines as examples: with a count of 12 and 3 examples, the three are shown and then "(9
// more)".
void text_failures(std::string& out, const LogSummary& summary) {
  if (summary.failures.empty()) return;
  out += "\nFailure lines: " + std::to_string(summary.counts.failures()) + "\n";
  for (const FailureGroup& group : summary.failures) {
    out += "  " + group.kind + ", " + shown(group.reason) + ": " + std::to_string(group.count) +
           "\n";
    for (const std::string& line : group.examples) out += "    " + shown(line) + "\n";
    // The test also guards the unsigned subtraction below it.
    if (group.count > group.examples.size()) {
      out += "    (" + std::to_string(group.count - group.examples.size()) + " more)\n";
    }
  }
}

// The list is bounded: start-ups beyond it were only counted, in start_ups_not_kept, and are
// reported as a number at the end.
void text_start_ups(std::string& out, const LogSummary& summary) {
  if (summary.start_ups.empty()) return;
  out += "\nStart-ups:\n";
  for (const StartUp& start : summary.start_ups) {
    out += "  " + start.timestamp + "  version " + shown(start.version) + "  in " +
           shown(start.file);
    if (start.after_silent_end) out += "  (the run before ended without an exit line)";
    out += "\n";
  }
  if (summary.start_ups_not_kept > 0) {
    out += "  (" + std::to_string(summary.start_ups_not_kept) + " more)\n";
  }
}

// Like the start-ups, a bounded list with a count of the rest. The title names the limit in force,
// so a limit of 3600 seconds reads "longer than 1h".
void text_gaps(std::string& out, const LogSummary& summary) {
  if (summary.gaps.empty()) return;
  out += "\nGaps without a line for longer than " + describe_duration(summary.gap_limit_seconds) +
         ":\n";
  for (const Gap& gap : summary.gaps) {
    out += "  " + gap.from + " to " + gap.to + "  (" + describe_duration(gap.seconds) + ")\n";
  }
  if (summary.gaps_not_kept > 0) out += "  (" + std::to_string(summary.gaps_not_kept) + " more)\n";
}

// The report's own notes and what the counts show besides.
std::vector<std::string> all_notes(const LogReport& report) {
  const LogCounts& counts = report.summary.counts;
  // A copy, since the report is const: its own notes come first and the derived ones are added
  // behind them. Nothing is escaped here, because text and JSON each escape in their own way.
  std::vector<std::string> notes = report.notes;
  // With 10 messages and outcomes that add up to 8, the note speaks of 2. The comparison also
  // keeps the unsigned difference from wrapping when the outcomes exceed the messages, as they can
  // when a span starts in the middle of a message.
  if (counts.messages > outcomes(counts)) {
    notes.push_back(std::to_string(counts.messages - outcomes(counts)) +
                    " messages have no outcome line: the helper ended while on them, or a "
                    "file of the span is missing.");
  }
  // Without messages no rule lines are to be expected, so a quiet span does not get this note.
  if (counts.messages > 0 && counts.rule_lines == 0) {
    notes.push_back("No rule lines: the helper writes them only with log_level=4.");
  }
  if (counts.continued > 0) {
    notes.push_back(std::to_string(counts.continued) +
                    " lines continue a message that held a line feed.");
  }
  if (counts.cut > 0) {
    notes.push_back(std::to_string(counts.cut) + " lines were longer than " +
                    std::to_string(kMaxLineBytes) + " bytes; only their start was read.");
  }
  return notes;
}

void text_notes_and_warnings(std::string& out, const LogReport& report) {
  const std::vector<std::string> notes = all_notes(report);
  // The blank line separates this section from the one before, and is written only if a note or
  // warning follows.
  if (!notes.empty() || !report.warnings.empty()) out += "\n";
  for (const std::string& note : notes) out += "Note: " + shown(note) + "\n";
  for (const LogWarning& warning : report.warnings) out += "Warning: " + shown(warning.text) + "\n";
}

// ---- JSON

// "+01:00" for an offset of an hour east of UTC.
std::string utc_offset_text(std::int32_t seconds) {
  // The sign is taken from the seconds and the rest is worked out on the absolute value. Printing
  // signed hours would lose it for offsets under an hour: -1800 gives 30 minutes and "-00:30".
  // Seconds short of a whole minute are dropped.
  const char sign = seconds < 0 ? '-' : '+';
  const std::int32_t minutes = (seconds < 0 ? -seconds : seconds) / 60;
  char text[16];
  std::snprintf(text, sizeof text, "%c%02d:%02d", sign, static_cast<int>(minutes / 60),
                static_cast<int>(minutes % 60));
  return text;
}

// Writes "key":{"local":...,"utc_offset":...,"epoch":...}, or "key":null
// for no timestamp, then a comma unless `last`.
void json_time(std::string& out, std::string_view key, std::string_view timestamp,
               bool last = false) {
  append_json_key(out, key);
  // Two kinds of null: no timestamp makes the whole value null, while a timestamp that cannot be
  // placed in the time zone keeps its "local" text and has null for the other two keys.
  if (timestamp.empty()) {
    out += "null";
  } else {
    out += '{';
    append_json_field(out, "local", timestamp);
    if (const auto placed = resolve_log_timestamp(timestamp)) {
      append_json_field(out, "utc_offset", utc_offset_text(placed->utc_offset_seconds));
      append_json_key(out, "epoch");
      // A bare number as the last key of the object, so no comma follows.
      out += std::to_string(placed->epoch_seconds);
    } else {
      out += "\"utc_offset\":null,\"epoch\":null";
    }
    out += '}';
  }
  if (!last) out += ',';
}

// Writes the whole list, without the limit that text_names applies. The trailing `true` marks the
// last field of an object and leaves out its comma.
void json_names(std::string& out, std::string_view key, const std::vector<NameCount>& names) {
  append_json_list(out, key, names, [&](const NameCount& name) {
    out += '{';
    append_json_field(out, "name", name.name);
    append_json_field(out, "count", name.count, true);
    out += '}';
  });
}

// Both loops can end each field with a comma because "failures" closes the object. The keys of
// kCountKeys and kOutcomes land in the same object, so they must stay distinct from each other and
// from "failures".
void json_counts(std::string& out, const LogCounts& counts) {
  append_json_key(out, "counts");
  out += '{';
  for (const NamedCount& key : kCountKeys) append_json_field(out, key.name, counts.*key.count);
  for (const Outcome& outcome : kOutcomes) {
    append_json_field(out, outcome.key, counts.*outcome.count);
  }
  append_json_field(out, "failures", counts.failures(), true);
  out += "},";
}

// Writes two lists: the files that were read, with the time range of each, and those that gave an
// error. "partly_read" tells a file that failed midway from one that gave nothing.
void json_files(std::string& out, const LogReport& report) {
  append_json_list(out, "files", report.summary.files, [&](const ReadFile& file) {
    out += '{';
    append_json_field(out, "name", file.name);
    append_json_bool(out, "compressed", file.compressed);
    json_time(out, "first", file.first_timestamp);
    json_time(out, "last", file.last_timestamp, true);
    out += '}';
  });
  append_json_list(out, "unread_files", report.unread, [&](const UnreadFile& file) {
    out += '{';
    append_json_field(out, "name", file.name);
    append_json_field(out, "error", file.error.describe());
    append_json_bool(out, "partly_read", file.partly, true);
    out += '}';
  });
}

// The limit is given along with the groups so that a consumer can tell why "examples" may be
// shorter than "count".
void json_failures(std::string& out, const LogSummary& summary) {
  append_json_key(out, "failure_examples_limit");
  out += std::to_string(kFailureExamples) + ',';
  append_json_list(out, "failures", summary.failures, [&](const FailureGroup& group) {
    out += '{';
    append_json_field(out, "kind", group.kind);
    append_json_field(out, "reason", group.reason);
    append_json_field(out, "count", group.count);
    append_json_strings(out, "examples", group.examples, true);
    out += '}';
  });
}

void json_start_ups_and_gaps(std::string& out, const LogSummary& summary) {
  append_json_list(out, "start_ups", summary.start_ups, [&](const StartUp& start) {
    out += '{';
    json_time(out, "time", start.timestamp);
    append_json_field(out, "version", start.version);
    append_json_field(out, "file", start.file);
    append_json_bool(out, "after_silent_end", start.after_silent_end, true);
    out += '}';
  });
  append_json_field(out, "start_ups_not_kept", summary.start_ups_not_kept);
  // The casts here and for a gap's seconds expect values of zero or more; a negative one would
  // wrap to a huge number.
  append_json_field(out, "gap_limit_seconds",
                    static_cast<std::uint64_t>(summary.gap_limit_seconds));
  append_json_list(out, "gaps", summary.gaps, [&](const Gap& gap) {
    out += '{';
    json_time(out, "from", gap.from);
    json_time(out, "to", gap.to);
    append_json_field(out, "seconds", static_cast<std::uint64_t>(gap.seconds), true);
    out += '}';
  });
  append_json_field(out, "gaps_not_kept", summary.gaps_not_kept);
}

// Must be the last part of the object: the notes are written with `true`, so no comma follows them
// and the closing brace can come next.
void json_warnings(std::string& out, const LogReport& report) {
  append_json_field(out, "state", check_state_name(check_state(report.warnings)));
  append_json_list(out, "warnings", report.warnings, [&](const LogWarning& warning) {
    out += '{';
    append_json_field(out, "kind", warning_kind_name(warning.kind));
    append_json_field(out, "severity", check_state_name(warning.severity));
    append_json_field(out, "text", warning.text, true);
    out += '}';
  });
  append_json_strings(out, "notes", all_notes(report), true);
}

// ---- Status line

// "QUILLON-FILTER-LOG STATE - what", `what` escaped, and with no bar in it:
// a bar starts the performance data.
std::string nagios_status(CheckState state, std::string_view what) {
  std::string out = "QUILLON-FILTER-LOG " + std::string(check_state_name(state)) + " - ";
  // Escaping comes first and the bar is replaced afterwards, so the backslash of the replacement
  // is not itself put through the escaping. "a|b" becomes "a\x7cb".
  for (const char c : escaped_text(what, EscapeFor::Terminal)) {
    if (c == '|') {
      out += "\\x7c";
    } else {
      out += c;
    }
  }
  return out;
}

// ---- Metrics

constexpr std::string_view kMetricPrefix = "quillon_filter_log_";

// "# HELP" and "# TYPE" of one metric family, which its samples follow.
void metric_family(std::string& out, std::string_view name, std::string_view type,
                   std::string_view help) {
  // Call it once for a name, directly before the samples of that name: the text format wants the
  // lines of a family together, with at most one HELP and one TYPE.
  out += "# HELP " + std::string(kMetricPrefix) + std::string(name) + " " + std::string(help) +
         "\n# TYPE " + std::string(kMetricPrefix) + std::string(name) + " " + std::string(type) +
         "\n";
}

// One sample; `label` is "" or `key="value"` of a value that needs no
// escaping (they all come from the tables above).
template <typename Number>
void metric_sample(std::string& out, std::string_view name, std::string_view label,
                   Number value) {
  // For "failures_total", the label kind="read" and the value 3, this gives
  // quillon_filter_log_failures_total{kind="read"} 3. Without a label the braces are left out too.
  out += std::string(kMetricPrefix) + std::string(name);
  if (!label.empty()) out += "{" + std::string(label) + "}";
  out += " " + std::to_string(value) + "\n";
}

// For a counter with a single unlabelled sample. Families with a label call metric_family once and
// then metric_sample in a loop, since this function would repeat the header for each sample.
void metric_counter(std::string& out, std::string_view name, std::string_view help,
                    std::uint64_t value) {
  metric_family(out, name, "counter", help);
  metric_sample(out, name, "", value);
}

}  // namespace

std::string describe_duration(std::int64_t seconds) {
  struct Unit {
    std::int64_t seconds;
    const char* suffix;
  };
  // Must run from the largest unit to the smallest, as each takes what the one before left. For
  // 7801: no days, 2 hours leave 601, 10 minutes leave 1, so the text is "2h 10m 1s".
  constexpr Unit kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  std::string text;
  for (const Unit& unit : kUnits) {
    // Division rounds toward zero, so a negative duration carries its sign on each unit: -90 gives
    // "-1m -30s".
    const std::int64_t amount = seconds / unit.seconds;
    if (amount == 0) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(amount) + unit.suffix;
    seconds -= amount * unit.seconds;
  }
  // For zero seconds every unit was skipped, and an empty text would leave a hole in the sentence
  // around it.
  return text.empty() ? "0s" : text;
}

std::string render_log_text(const LogReport& report) {
  const LogSummary& summary = report.summary;
  std::string out;
  text_files(out, report);
  text_counts(out, summary.counts);
  // Passing the list's own size as the limit shows all the kinds, with no "more" line.
  text_names(out, "Rules by kind", summary.rule_kinds, summary.rule_kinds.size());
  text_names(out, "Busiest rules", summary.rules, kBusiestShown);
  text_names(out, "Busiest host-name pairs", summary.hostname_pairs, kBusiestShown);
  text_failures(out, summary);
  text_start_ups(out, summary);
  text_gaps(out, summary);
  text_notes_and_warnings(out, report);
  return out;
}

// Each part before json_warnings ends with its own comma, so parts can be reordered or added among
// them, but json_warnings has to stay last.
std::string render_log_json(const LogReport& report) {
  const LogSummary& summary = report.summary;
  std::string out = "{";
  append_json_field(out, "schema_version", kLogJsonSchemaVersion);
  json_files(out, report);
  json_time(out, "first", summary.first_timestamp);
  json_time(out, "last", summary.last_timestamp);
  append_json_key(out, "last_line_age_seconds");
  // An unknown age is null, not 0, which would read as a line written just now.
  out += report.last_line_age_seconds ? std::to_string(*report.last_line_age_seconds) : "null";
  out += ',';
  json_counts(out, summary.counts);
  json_names(out, "rule_kinds", summary.rule_kinds);
  json_names(out, "rules", summary.rules);
  json_names(out, "hostname_pairs", summary.hostname_pairs);
  json_failures(out, summary);
  json_start_ups_and_gaps(out, summary);
  json_warnings(out, report);
  out += "}\n";
  return out;
}

std::string render_log_nagios(const LogReport& report) {
  const LogCounts& counts = report.summary.counts;
  std::string what;
  for (const LogWarning& warning : report.warnings) {
    if (!what.empty()) what += "; ";
    what += warning.text;
  }
  // With no warning text the line reports the span instead, as in "120 messages from ... to ...".
  if (what.empty()) {
    what = std::to_string(counts.messages) + " messages from " + report.summary.first_timestamp +
           " to " + report.summary.last_timestamp;
  }
  std::string out = nagios_status(check_state(report.warnings), what);
  // The bar is added after nagios_status has replaced those in the message, so it is the only one
  // on the line and starts the performance data. The unit "c" marks a running counter, "s"
  // seconds.
  out += " | messages=" + std::to_string(counts.messages) + "c";
  for (const Outcome& outcome : kOutcomes) {
    out += " " + std::string(outcome.key) + "=" + std::to_string(counts.*outcome.count) + "c";
  }
  out += " failures=" + std::to_string(counts.failures()) + "c";
  out += " start_ups=" + std::to_string(counts.start_ups) + "c";
  out += " silent_ends=" + std::to_string(counts.silent_ends) + "c";
  // Left out when unknown, so that a graph shows a gap and not a false value.
  if (report.last_line_age_seconds) {
    out += " last_line_age=" + std::to_string(*report.last_line_age_seconds) + "s";
  }
  out += "\n";
  return out;
}

// Carries no performance data, as there are no counts to give. The line feed is added after the
// escaping, which applies to the reason alone.
std::string render_log_nagios_unknown(std::string_view reason) {
  return nagios_status(CheckState::Unknown, reason) + "\n";
}

std::string render_log_prometheus(const LogReport& report) {
  const LogCounts& counts = report.summary.counts;
  std::string out;
  metric_counter(out, "commands_total", "Protocol lines the helper received.", counts.commands);
  metric_counter(out, "messages_total", "Queue files the helper took up.", counts.messages);
  // The header is written once, before the loop adds a sample for each outcome. Zero counts are
  // written too, so each series exists from the first run on.
  metric_family(out, "message_outcomes_total", "counter", "Queue files by what became of them.");
  for (const Outcome& outcome : kOutcomes) {
    metric_sample(out, "message_outcomes_total",
                  "outcome=\"" + std::string(outcome.key) + "\"", counts.*outcome.count);
  }
  metric_family(out, "failures_total", "counter", "Failure lines (ERROR) by kind.");
  for (const NamedCount& kind : kFailureKinds) {
    metric_sample(out, "failures_total", "kind=\"" + std::string(kind.name) + "\"",
                  counts.*kind.count);
  }
  metric_counter(out, "start_ups_total", "Start-ups of the helper.", counts.start_ups);
  metric_counter(out, "silent_ends_total", "Runs that ended without an exit line.",
                 counts.silent_ends);
  metric_counter(out, "header_modifications_total", "Headers removed or rewritten.",
                 counts.modifications);
  metric_counter(out, "lines_total", "Lines of the log read in the span.", counts.lines);
  // If the time cannot be placed, the header is left out together with the sample. The time is the
  // value of the gauge, not a timestamp attached to the sample.
  if (const auto last = resolve_log_timestamp(report.summary.last_timestamp)) {
    metric_family(out, "last_line_timestamp_seconds", "gauge",
                  "When the last line of the span was written, in seconds since the epoch.");
    metric_sample(out, "last_line_timestamp_seconds", "", last->epoch_seconds);
  }
  metric_family(out, "warnings", "gauge", "Warnings of the last check of the log.");
  // Written even with no warnings, so an alert rule sees 0 and not a missing series.
  metric_sample(out, "warnings", "", report.warnings.size());
  return out;
}

}  // namespace qf::logread
