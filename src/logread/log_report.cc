#include "src/logread/log_report.h"

#include <cstdio>
#include <string_view>

#include "shared/src/text/text.h"
#include "src/logread/log_file.h"

namespace qf::logread {
namespace {

void append_hex_byte(std::string& out, unsigned char byte, std::string_view prefix) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  out += prefix;
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xf];
}

// One line of the counts table: the name, dots to a column, the number.
void count_line(std::string& out, std::string_view name, std::uint64_t count) {
  constexpr std::size_t kColumn = 28;
  out += name;
  out += ' ';
  out.append(name.size() + 1 < kColumn ? kColumn - name.size() - 1 : 0, ' ');
  out += std::to_string(count);
  out += '\n';
}

void name_list(std::string& out, std::string_view title, const std::vector<NameCount>& names) {
  if (names.empty()) return;
  out += "\n";
  out += title;
  out += ":\n";
  for (std::size_t i = 0; i < names.size() && i < kBusiestShown; ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%8llu  ",
                  static_cast<unsigned long long>(names[i].count));
    out += number;
    out += printable_line(names[i].name);
    out += '\n';
  }
  if (names.size() > kBusiestShown) {
    out += "  and " + std::to_string(names.size() - kBusiestShown) + " more\n";
  }
}

std::uint64_t outcomes(const LogCounts& counts) {
  return counts.rewritten + counts.unchanged + counts.dry_run + counts.skipped_not_utf8 +
         counts.skipped_cr_only +
         counts.skipped_no_headers + counts.read_failures + counts.write_failures +
         counts.pattern_search_failures + counts.memory_failures;
}

// JSON text of `text`; bytes that are not UTF-8 become U+FFFD.
void json_string(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto valid = validate_utf8(text);
    const std::size_t good = valid ? text.size() : valid.error().offset;
    for (const char c : text.substr(0, good)) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (byte < 0x20 || byte == 0x7f) {
        append_hex_byte(out, byte, "\\u00");
      } else {
        out += c;
      }
    }
    if (valid) break;
    out += "\\ufffd";
    const std::size_t bad = valid.error().length.value_or(text.size() - good);
    text.remove_prefix(good + bad);
  }
  out += '"';
}

void json_key(std::string& out, std::string_view key) {
  json_string(out, key);
  out += ':';
}

void json_number(std::string& out, std::string_view key, std::uint64_t value, bool comma = true) {
  json_key(out, key);
  out += std::to_string(value);
  if (comma) out += ',';
}

void json_text(std::string& out, std::string_view key, std::string_view value, bool comma = true) {
  json_key(out, key);
  json_string(out, value);
  if (comma) out += ',';
}

// Writes the items of `items` as a JSON list, `write_item` writing each.
template <typename Items, typename WriteItem>
void json_list(std::string& out, const Items& items, WriteItem write_item) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write_item(item);
  }
  out += ']';
}

// Writes "key":[...], and a comma after it.
template <typename Items, typename WriteItem>
void json_list(std::string& out, std::string_view key, const Items& items, WriteItem write_item) {
  json_key(out, key);
  json_list(out, items, write_item);
  out += ',';
}

void json_names(std::string& out, std::string_view key, const std::vector<NameCount>& names) {
  json_list(out, key, names, [&](const NameCount& name) {
    out += '{';
    json_text(out, "name", name.name);
    json_number(out, "count", name.count, false);
    out += '}';
  });
}

}  // namespace

std::string describe_duration(std::int64_t seconds) {
  struct Unit {
    std::int64_t seconds;
    const char* suffix;
  };
  constexpr Unit kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  std::string text;
  for (const Unit& unit : kUnits) {
    const std::int64_t amount = seconds / unit.seconds;
    if (amount == 0) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(amount) + unit.suffix;
    seconds -= amount * unit.seconds;
  }
  return text.empty() ? "0s" : text;
}

std::string render_log_text(const LogReport& report) {
  const LogSummary& summary = report.summary;
  const LogCounts& counts = summary.counts;
  std::string out;
  for (const ReadFile& file : report.files) {
    out += "Read " + printable_line(file.name);
    if (file.compressed) out += " (gzip)";
    if (file.first_timestamp.empty()) {
      out += ": no entries\n";
    } else {
      out += ": " + file.first_timestamp + " to " + file.last_timestamp + "\n";
    }
  }
  if (summary.first_timestamp.empty()) {
    out += "No entries in the span.\n";
  } else {
    out += "Span: " + summary.first_timestamp + " to " + summary.last_timestamp + ", " +
           std::to_string(counts.lines) + " lines\n";
  }
  out += "\n";
  count_line(out, "Commands", counts.commands);
  if (counts.cut_commands > 0) count_line(out, "  cut at the line limit", counts.cut_commands);
  count_line(out, "Start-ups", counts.start_ups);
  count_line(out, "Messages", counts.messages);
  count_line(out, "  rewritten", counts.rewritten);
  count_line(out, "  unchanged", counts.unchanged);
  count_line(out, "  dry run", counts.dry_run);
  count_line(out, "  skipped, not UTF-8", counts.skipped_not_utf8);
  count_line(out, "  skipped, CR-only lines", counts.skipped_cr_only);
  count_line(out, "  skipped, no headers", counts.skipped_no_headers);
  count_line(out, "  read failures", counts.read_failures);
  count_line(out, "  write failures", counts.write_failures);
  count_line(out, "  pattern-search failures", counts.pattern_search_failures);
  count_line(out, "  memory failures", counts.memory_failures);
  count_line(out, "Header modifications", counts.modifications);
  if (counts.filter_not_installed > 0) {
    count_line(out, "Start-ups without the filter", counts.filter_not_installed);
  }
  if (counts.unknown > 0) count_line(out, "Lines of no known text", counts.unknown);
  if (counts.other_errors > 0) count_line(out, "  ERROR", counts.other_errors);
  if (counts.other_warnings > 0) count_line(out, "  WARN", counts.other_warnings);

  name_list(out, "Busiest rules", summary.rules);
  name_list(out, "Busiest host-name pairs", summary.hostname_pairs);

  if (!summary.failures.empty()) {
    out += "\nFailure lines: " + std::to_string(counts.failures()) + "\n";
    for (const FailureGroup& group : summary.failures) {
      out += "  " + group.kind + ", " + printable_line(group.reason) + ": " +
             std::to_string(group.count) + "\n";
      for (const std::string& line : group.lines) out += "    " + printable_line(line) + "\n";
    }
    if (summary.failure_lines_not_kept > 0) {
      out += "  (" + std::to_string(summary.failure_lines_not_kept) +
             " more failure lines counted, not shown)\n";
    }
  }

  if (!summary.start_ups.empty()) {
    out += "\nStart-ups:\n";
    for (const StartUp& start : summary.start_ups) {
      out += "  " + start.timestamp + "  version " + printable_line(start.version) + "  in " +
             printable_line(start.file);
      if (start.after_silent_end) out += "  (the run before ended without an exit line)";
      out += "\n";
    }
    if (summary.start_ups_not_kept > 0) {
      out += "  (" + std::to_string(summary.start_ups_not_kept) + " more)\n";
    }
  }

  if (!summary.gaps.empty()) {
    out += "\nGaps without a line for longer than " +
           describe_duration(summary.gap_limit_seconds) + ":\n";
    for (const Gap& gap : summary.gaps) {
      out += "  " + gap.from + " to " + gap.to + "  (" + describe_duration(gap.seconds) + ")\n";
    }
    if (summary.gaps_not_kept > 0) {
      out += "  (" + std::to_string(summary.gaps_not_kept) + " more)\n";
    }
  }

  std::vector<std::string> notes = report.notes;
  if (counts.messages > outcomes(counts)) {
    notes.push_back(std::to_string(counts.messages - outcomes(counts)) +
                    " messages have no outcome line: the helper ended while on them, or a "
                    "file of the span is missing.");
  }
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
  if (!notes.empty()) {
    out += "\n";
    for (const std::string& note : notes) out += "Note: " + printable_line(note) + "\n";
  }
  return out;
}

std::string render_log_json(const LogReport& report) {
  const LogSummary& summary = report.summary;
  const LogCounts& counts = summary.counts;
  std::string out = "{";
  json_list(out, "files", report.files, [&](const ReadFile& file) {
    out += '{';
    json_text(out, "name", file.name);
    json_key(out, "compressed");
    out += file.compressed ? "true," : "false,";
    json_text(out, "first", file.first_timestamp);
    json_text(out, "last", file.last_timestamp, false);
    out += '}';
  });
  json_text(out, "first", summary.first_timestamp);
  json_text(out, "last", summary.last_timestamp);
  json_key(out, "counts");
  out += '{';
  json_number(out, "lines", counts.lines);
  json_number(out, "commands", counts.commands);
  json_number(out, "cut_commands", counts.cut_commands);
  json_number(out, "start_ups", counts.start_ups);
  json_number(out, "exits", counts.exits);
  json_number(out, "messages", counts.messages);
  json_number(out, "rewritten", counts.rewritten);
  json_number(out, "unchanged", counts.unchanged);
  json_number(out, "dry_run", counts.dry_run);
  json_number(out, "skipped_not_utf8", counts.skipped_not_utf8);
  json_number(out, "skipped_cr_only", counts.skipped_cr_only);
  json_number(out, "skipped_no_headers", counts.skipped_no_headers);
  json_number(out, "read_failures", counts.read_failures);
  json_number(out, "write_failures", counts.write_failures);
  json_number(out, "pattern_search_failures", counts.pattern_search_failures);
  json_number(out, "memory_failures", counts.memory_failures);
  json_number(out, "filter_not_installed", counts.filter_not_installed);
  json_number(out, "unknown_lines", counts.unknown);
  json_number(out, "other_errors", counts.other_errors);
  json_number(out, "other_warnings", counts.other_warnings);
  json_number(out, "failures", counts.failures());
  json_number(out, "modifications", counts.modifications);
  json_number(out, "rule_lines", counts.rule_lines);
  json_number(out, "continued_lines", counts.continued);
  json_number(out, "cut_lines", counts.cut, false);
  out += "},";
  json_names(out, "rules", summary.rules);
  json_names(out, "hostname_pairs", summary.hostname_pairs);
  json_list(out, "failures", summary.failures, [&](const FailureGroup& group) {
    out += '{';
    json_text(out, "kind", group.kind);
    json_text(out, "reason", group.reason);
    json_number(out, "count", group.count);
    json_key(out, "lines");
    json_list(out, group.lines, [&](const std::string& line) { json_string(out, line); });
    out += '}';
  });
  json_number(out, "failure_lines_not_kept", summary.failure_lines_not_kept);
  json_list(out, "start_ups", summary.start_ups, [&](const StartUp& start) {
    out += '{';
    json_text(out, "time", start.timestamp);
    json_text(out, "version", start.version);
    json_text(out, "file", start.file);
    json_key(out, "after_silent_end");
    out += start.after_silent_end ? "true" : "false";
    out += '}';
  });
  json_number(out, "start_ups_not_kept", summary.start_ups_not_kept);
  json_number(out, "gap_limit_seconds", static_cast<std::uint64_t>(summary.gap_limit_seconds));
  json_list(out, "gaps", summary.gaps, [&](const Gap& gap) {
    out += '{';
    json_text(out, "from", gap.from);
    json_text(out, "to", gap.to);
    json_number(out, "seconds", static_cast<std::uint64_t>(gap.seconds), false);
    out += '}';
  });
  json_number(out, "gaps_not_kept", summary.gaps_not_kept);
  json_key(out, "notes");
  json_list(out, report.notes, [&](const std::string& note) { json_string(out, note); });
  out += "}\n";
  return out;
}

}  // namespace qf::logread
