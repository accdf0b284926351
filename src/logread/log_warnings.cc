/*
 * Turns a log summary, the files that could not be fully read and the age limits into warnings,
 * then reduces those to one check state. find_warnings runs its checks independently, so several
 * can fire for one log. check_state needs only the severities, so it gives the same result for a
 * list in any order. The two name functions supply fixed text for the enums.
 */
#include "src/logread/log_warnings.h"

#include <algorithm>

#include "src/logread/log_report.h"

namespace qf::logread {

std::vector<LogWarning> find_warnings(const LogSummary& summary,
                                      const std::vector<UnreadFile>& unread,
                                      const WarningOptions& options) {
  std::vector<LogWarning> warnings;
  if (summary.first_timestamp.empty()) {
    warnings.push_back({LogWarningKind::EmptySpan, CheckState::Critical,
                        "no entries in the span: the helper has not run, or cannot write its "
                        "log"});
  }
  // Needs both values: an unknown age or no limit skips the check. An age equal to the limit
  // passes, so with a limit of 60 seconds, 61 is the first to warn.
  if (options.last_line_age && options.max_age && *options.last_line_age > *options.max_age) {
    warnings.push_back({LogWarningKind::StaleLog, CheckState::Critical,
                        "the last line is " + describe_duration(*options.last_line_age) +
                            " old, older than " + describe_duration(*options.max_age)});
  }
  if (summary.counts.silent_ends > 0) {
    warnings.push_back({LogWarningKind::SilentEnd, CheckState::Warning,
                        std::to_string(summary.counts.silent_ends) +
                            " run(s) ended without an exit line (killed, or an internal "
                            "error)"});
  }
  if (const std::uint64_t failures = summary.counts.failures(); failures > 0) {
    warnings.push_back({LogWarningKind::FailureLines, CheckState::Warning,
                        std::to_string(failures) + " failure line(s) in the span"});
  }
  for (const UnreadFile& file : unread) {
    warnings.push_back({LogWarningKind::UnreadFile, CheckState::Warning,
                        file.name + (file.partly ? " read only in part: " : " passed over: ") +
                            file.error.describe()});
  }
  // The checks above already add Critical before Warning, so this guards the promised order if one
  // is added or moved. Being stable, it keeps unread files in the caller's order.
  std::stable_sort(warnings.begin(), warnings.end(), [](const LogWarning& a, const LogWarning& b) {
    return a.severity > b.severity;
  });
  return warnings;
}

CheckState check_state(const std::vector<LogWarning>& warnings) {
  CheckState state = CheckState::Ok;
  // Relies on the enum's numeric order: Warning (1) then Critical (2) gives Critical. Unknown (3)
  // would outrank both.
  for (const LogWarning& warning : warnings) state = std::max(state, warning.severity);
  return state;
}

std::string_view check_state_name(CheckState state) {
  switch (state) {
    case CheckState::Ok: return "OK";
    case CheckState::Warning: return "WARNING";
    case CheckState::Critical: return "CRITICAL";
    // Leaves the switch for the final return, which also catches values outside the enum. Without
    // a default label, compilers can warn about an unhandled enumerator.
    case CheckState::Unknown: break;
  }
  return "UNKNOWN";
}

std::string_view warning_kind_name(LogWarningKind kind) {
  switch (kind) {
    case LogWarningKind::UnreadFile: return "unread_file";
    case LogWarningKind::EmptySpan: return "empty_span";
    case LogWarningKind::StaleLog: return "stale_log";
    case LogWarningKind::SilentEnd: return "silent_end";
    case LogWarningKind::FailureLines: break;
  }
  return "failure_lines";
}

}  // namespace qf::logread
