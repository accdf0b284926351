/*
 * Turns a kind and its values into a log line, and turns logged text back into both, from the same
 * table of formats. Writing uses the kind as an index into the table; reading tries each row of
 * the given level and keeps the best match.
 */
#include "src/log_lines/log_lines.h"

#include <optional>

#include "shared/src/log/logger.h"
#include "shared/src/text/hole_format.h"

namespace qf {
namespace {

// log_line_format indexes the table by kind, so a row out of enum order would give another kind's
// level and text; this stops the build instead.
constexpr bool table_is_in_kind_order() {
  for (std::size_t i = 0; i < kLogLines.size(); ++i) {
    if (static_cast<std::size_t>(kLogLines[i].kind) != i) return false;
  }
  return true;
}
static_assert(table_is_in_kind_order());

// Counts the bytes outside the holes: "IN: {}" gives 6 - 2 = 4.
constexpr std::size_t fixed_text_size(std::string_view format) {
  std::size_t holes = 0;
  for (std::size_t at = format.find("{}"); at != std::string_view::npos;
       at = format.find("{}", at + 2)) {
    ++holes;
  }
  return format.size() - 2 * holes;
}

bool is_count(std::string_view value) {
  if (value.empty()) return false;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool counts_are_digits(const LogLineFormat& line, const std::vector<std::string_view>& values) {
  // count_holes has eight bits, so holes from the ninth on are not checked.
  for (std::size_t i = 0; i < values.size() && i < 8; ++i) {
    if ((line.count_holes >> i & 1) != 0 && !is_count(values[i])) return false;
  }
  return true;
}

}  // namespace

LogMessage make_log_message(LogKind kind, std::initializer_list<std::string_view> values) {
  return LogMessage{kind, fill_holes(log_line_format(kind).format, values)};
}

void log_message(const LogMessage& message) {
  // Other has no row: its index is one past the table's end.
  if (message.kind == LogKind::Other) return;
  log_line(log_line_format(message.kind).level, message.text);
}

ParsedLogMessage parse_log_message(LogLevel level, std::string_view message) {
  ParsedLogMessage best;
  std::size_t best_fixed = 0;
  for (const LogLineFormat& line : kLogLines) {
    if (line.level != level) continue;
    const std::size_t fixed = fixed_text_size(line.format);
    // On equal length the earlier row stays.
    if (best.kind != LogKind::Other && fixed <= best_fixed) continue;
    std::optional<std::vector<std::string_view>> values = match_holes(line.format, message);
    if (!values || !counts_are_digits(line, *values)) continue;
    best = ParsedLogMessage{line.kind, std::move(*values)};
    best_fixed = fixed;
  }
  return best;
}

}  // namespace qf
