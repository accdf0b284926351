#include "src/logread/log_command.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "shared/src/log/log_codec.h"
#include "src/log_lines/log_lines.h"
#include "src/logread/log_file.h"
#include "src/logread/log_report.h"
#include "src/logread/log_summary.h"

namespace qf::logread {
namespace {

// The first entry's timestamp of the file at `name`, to put the files in
// order; empty when it has none.
std::expected<std::string, std::string> first_timestamp(const std::string& name) {
  auto file = LogFile::open(name);
  if (!file) return std::unexpected(file.error());
  for (;;) {
    auto line = file->next_line();
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::string();
    if (const auto entry = parse_log_line((*line)->text)) return std::string(entry->timestamp);
  }
}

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

struct NamedFile {
  std::string name;
  std::string first;
  unsigned age = 0;
};

}  // namespace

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
  // The files are read oldest first, in the order their first lines give,
  // whatever order they were named in.
  std::vector<NamedFile> files;
  for (const std::string& name : request.files) {
    auto first = first_timestamp(name);
    if (!first) {
      output.verdict = LogVerdict::CannotRun;
      output.err = "quillon-filter-preview: " + first.error() + "\n";
      return output;
    }
    files.push_back(NamedFile{name, std::move(*first), rotation_age(name)});
  }
  // Files whose first lines fall in the same second (a rotation under
  // load) are put in order by their names' rotation numbers.
  std::stable_sort(files.begin(), files.end(), [](const NamedFile& a, const NamedFile& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.age > b.age;
  });

  LogReport report;
  LogSummarizer summarizer(SummaryOptions{request.since, request.gap_seconds});
  for (const NamedFile& named : files) {
    auto file = LogFile::open(named.name);
    if (!file) {
      output.verdict = LogVerdict::CannotRun;
      output.err = "quillon-filter-preview: " + file.error() + "\n";
      return output;
    }
    ReadFile read{named.name, file->compressed(), {}, {}};
    summarizer.begin_file(named.name);
    for (;;) {
      auto next = file->next_line();
      if (!next) {
        output.verdict = LogVerdict::CannotRun;
        output.err = "quillon-filter-preview: " + next.error() + "\n";
        return output;
      }
      if (!*next) break;
      if (const auto entry = parse_log_line((*next)->text)) {
        if (read.first_timestamp.empty()) read.first_timestamp = std::string(entry->timestamp);
        read.last_timestamp = std::string(entry->timestamp);
      }
      summarizer.add_line((*next)->text, (*next)->cut);
    }
    if (!report.files.empty() && !read.first_timestamp.empty() &&
        read.first_timestamp < report.files.back().last_timestamp) {
      report.notes.push_back(named.name + " begins before " + report.files.back().name +
                             " ends: the same lines may be counted twice.");
    }
    report.files.push_back(std::move(read));
  }
  report.summary = std::move(summarizer).finish();
  output.out = request.json ? render_log_json(report) : render_log_text(report);
  output.verdict = report.summary.counts.failures() > 0 ? LogVerdict::FailuresInSpan
                                                       : LogVerdict::NoFailures;
  return output;
}

}  // namespace qf::logread
