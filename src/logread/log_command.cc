#include "src/logread/log_command.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "shared/src/fileio/replace_file.h"
#include "shared/src/log/log_codec.h"
#include "src/log_lines/log_lines.h"
#include "src/logread/log_file.h"
#include "src/logread/log_report.h"
#include "src/logread/log_summary.h"

namespace qf::logread {
namespace {

// How many rotations old a file's name says it is: N for "x.log.N" and
// "x.log.N.gz", else 0 (the current file).
unsigned rotation_age(std::string_view name) {
  if (name.ends_with(".gz")) name.remove_suffix(3);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return 0;
  const std::string_view digits = name.substr(dot + 1);
  unsigned age = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), age);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return 0;
  return age;
}

// A log file named on the command line, open and looked at up to its
// first entry, which it holds for its turn.
struct OpenLog {
  std::string name;
  LogFile file;
  unsigned age = 0;              // by its name: rotations old
  std::string first;             // the first entry's timestamp; empty without one
  std::uint64_t lines_before = 0;  // lines before the first entry (continuations)
  std::uint64_t cut_before = 0;
  std::optional<FileError> error;  // reading failed after those lines
};

// Opens the file `name` and reads it up to its first entry, which it
// leaves for the next read. A file that cannot be opened is added to
// `unread` and gives nothing.
std::optional<OpenLog> open_log(const std::string& name, std::vector<UnreadFile>& unread) {
  auto file = LogFile::open(name);
  if (!file) {
    unread.push_back(UnreadFile{name, file.error(), false});
    return std::nullopt;
  }
  OpenLog log{name, std::move(*file), rotation_age(name), {}, 0, 0, std::nullopt};
  for (;;) {
    auto line = log.file.next_line();
    if (!line) {
      log.error = line.error();
      break;
    }
    if (!*line) break;
    if (const auto entry = parse_log_line((*line)->text)) {
      log.first = std::string(entry->timestamp);
      log.file.unread_line();
      break;
    }
    ++log.lines_before;
    if ((*line)->cut) ++log.cut_before;
  }
  return log;
}

// Feeds the rest of `log` to `summarizer`: what open_log passed over, then
// every line from the first entry on. Returns the error that ended it.
std::optional<FileError> read_log(OpenLog& log, LogSummarizer& summarizer) {
  summarizer.begin_file(log.name, log.file.compressed());
  summarizer.add_continuations(log.lines_before, log.cut_before);
  if (log.error) return log.error;
  for (;;) {
    auto line = log.file.next_line();
    if (!line) return line.error();
    if (!*line) return std::nullopt;
    summarizer.add_line((*line)->text, (*line)->cut);
  }
}

}  // namespace

LogReport read_log_report(const LogRequest& request) {
  LogReport report;
  std::vector<OpenLog> logs;
  for (const std::string& name : request.files) {
    if (auto log = open_log(name, report.unread)) logs.push_back(std::move(*log));
  }
  // The files are read oldest first, in the order their first lines give,
  // whatever order they were named in. Files whose first lines fall in the
  // same second (a rotation under load) are put in order by their names'
  // rotation numbers.
  std::stable_sort(logs.begin(), logs.end(), [](const OpenLog& a, const OpenLog& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.age > b.age;
  });

  LogSummarizer summarizer(SummaryOptions{request.since, request.gap_seconds});
  for (OpenLog& log : logs) {
    if (auto error = read_log(log, summarizer)) {
      report.unread.push_back(UnreadFile{log.name, *error, true});
    }
    // Closes the file: what it held was handed over.
    [[maybe_unused]] const LogFile done = std::move(log.file);
  }
  report.summary = std::move(summarizer).finish();
  const std::vector<ReadFile>& files = report.summary.files;
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (!files[i].first_timestamp.empty() &&
        files[i].first_timestamp < files[i - 1].last_timestamp) {
      report.notes.push_back(files[i].name + " begins before " + files[i - 1].name +
                             " ends: the same lines may be counted twice.");
    }
  }
  if (const auto last = resolve_log_timestamp(report.summary.last_timestamp)) {
    report.last_line_age_seconds = static_cast<std::int64_t>(request.now) - last->epoch_seconds;
  }
  report.warnings = find_warnings(report.summary, report.unread,
                                  WarningOptions{report.last_line_age_seconds,
                                                 request.max_age_seconds});
  return report;
}

std::optional<std::int64_t> parse_duration(std::string_view text) {
  std::int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's': unit = 1; text.remove_suffix(1); break;
      case 'm': unit = 60; text.remove_suffix(1); break;
      case 'h': unit = 3600; text.remove_suffix(1); break;
      case 'd': unit = 86400; text.remove_suffix(1); break;
      default: break;
    }
  }
  std::int64_t amount = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), amount);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || amount <= 0 ||
      amount > INT64_MAX / unit / 2) {
    return std::nullopt;
  }
  return amount * unit;
}

std::optional<std::string> parse_since(std::string_view text, std::time_t now) {
  if (const auto seconds = parse_duration(text); seconds && !text.empty() &&
                                                  text.back() >= 'a' && text.back() <= 'z') {
    return format_log_timestamp(now - static_cast<std::time_t>(*seconds));
  }
  std::string stamp(text);
  if (stamp.size() > 10 && stamp[10] == 'T') stamp[10] = ' ';
  if (stamp.size() == 10) stamp += " 00:00:00";
  if (stamp.size() == 16) stamp += ":00";
  if (!timestamp_seconds(stamp)) return std::nullopt;
  return stamp;
}

LogCommandOutput run_log_command(const LogRequest& request) {
  LogCommandOutput output;
  const LogReport report = read_log_report(request);
  switch (request.form) {
    case LogReportForm::Text: output.out = render_log_text(report); break;
    case LogReportForm::Json: output.out = render_log_json(report); break;
    case LogReportForm::Nagios:
      output.out = render_log_nagios(report);
      output.check_state = check_state(report.warnings);
      break;
  }
  output.verdict = report.warnings.empty() ? LogVerdict::Clean : LogVerdict::Warnings;
  if (request.prometheus_file) {
    if (auto written =
            write_whole_new_file(*request.prometheus_file, render_log_prometheus(report), 0644);
        !written) {
      const std::string why =
          "cannot write " + *request.prometheus_file + ": " + written.error().describe();
      output.verdict = LogVerdict::CannotRun;
      if (output.check_state) {
        output.check_state = CheckState::Unknown;
        output.out = render_log_nagios_unknown(why);
      }
      output.err = "quillon-filter-preview: " + why + "\n";
    }
  }
  return output;
}

}  // namespace qf::logread
