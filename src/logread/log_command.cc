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

constexpr std::string_view kLogOption = "--log";
constexpr std::int64_t kDefaultGapSeconds = 3600;

constexpr std::string_view kLogHelp =
    "\n"
    "Reads quillon-filter's log: the current file, rotated ones and those\n"
    "compressed with gzip, in any order (they are read oldest first). Prints\n"
    "for the span the commands received, the messages rewritten, unchanged,\n"
    "in dry run, skipped and failed, the header modifications, the busiest\n"
    "rules and host-name pairs (logged only with log_level=4), every failure\n"
    "line grouped by kind and reason, each start-up with its version, and\n"
    "the gaps in which no line was written.\n"
    "\n"
    "Options:\n"
    "  --since TIME      only lines from TIME on: YYYY-MM-DD[ HH:MM[:SS]] in\n"
    "                    local time, or a duration back from now (24h, 7d)\n"
    "  --gap DURATION    report times without a line longer than this\n"
    "                    (default 1h; s, m, h, d)\n"
    "  --json            the same report as one JSON object\n"
    "\n"
    "Exit status: 0 when the span holds no failure, 1 when it holds one\n"
    "(an ERROR line), 2 for wrong usage or a file that cannot be read.\n";

struct LogCommandLine {
  bool help = false;
  bool json = false;
  std::optional<std::string> since;
  std::int64_t gap_seconds = kDefaultGapSeconds;
  std::vector<std::string> files;
};

std::expected<LogCommandLine, std::string> parse_log_command_line(
    std::span<const std::string_view> arguments, std::time_t now) {
  LogCommandLine line;
  bool options_done = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view word = arguments[i];
    auto value = [&](std::string_view option) -> std::expected<std::string_view, std::string> {
      if (word.size() > option.size() && word.starts_with(option) && word[option.size()] == '=') {
        return word.substr(option.size() + 1);
      }
      if (i + 1 == arguments.size()) return std::unexpected(std::string(option) + " needs a value");
      return arguments[++i];
    };
    auto is = [&](std::string_view option) {
      return word == option || (word.starts_with(option) && word.size() > option.size() &&
                                word[option.size()] == '=');
    };
    if (options_done || word == "-" || !word.starts_with('-')) {
      line.files.emplace_back(word);
    } else if (word == "--") {
      options_done = true;
    } else if (word == kLogOption) {
    } else if (word == "--help") {
      line.help = true;
    } else if (word == "--json") {
      line.json = true;
    } else if (is("--since")) {
      auto text = value("--since");
      if (!text) return std::unexpected(text.error());
      line.since = parse_since(*text, now);
      if (!line.since) return std::unexpected("--since takes YYYY-MM-DD[ HH:MM[:SS]] or 24h");
    } else if (is("--gap")) {
      auto text = value("--gap");
      if (!text) return std::unexpected(text.error());
      const auto seconds = parse_duration(*text);
      if (!seconds) return std::unexpected("--gap takes a duration such as 90m or 2h");
      line.gap_seconds = *seconds;
    } else {
      return std::unexpected("unknown option with --log: " + std::string(word));
    }
  }
  if (!line.help && line.files.empty()) return std::unexpected("--log needs a LOGFILE");
  return line;
}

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

// kLogUsage, which lines up under the preview's own usage, on its own.
std::string usage() {
  const std::string_view synopsis = kLogUsage.substr(kLogUsage.find_first_not_of(' '));
  return "Usage: " + std::string(synopsis);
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

bool wants_log_command(std::span<const std::string_view> arguments) {
  for (const std::string_view word : arguments) {
    if (word == "--") return false;
    if (word == kLogOption) return true;
  }
  return false;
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

LogCommandOutput run_log_command(std::span<const std::string_view> arguments, std::time_t now) {
  LogCommandOutput output;
  auto line = parse_log_command_line(arguments, now);
  if (!line) {
    output.verdict = LogVerdict::CannotRun;
    output.err = "quillon-filter-preview: " + line.error() + "\n" + usage() +
                 "Try 'quillon-filter-preview --log --help' for more.\n";
    return output;
  }
  if (line->help) {
    output.out = usage() + std::string(kLogHelp);
    return output;
  }

  // The files are read oldest first, in the order their first lines give,
  // whatever order they were named in.
  std::vector<NamedFile> files;
  for (const std::string& name : line->files) {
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
  LogSummarizer summarizer(SummaryOptions{line->since, line->gap_seconds});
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
  output.out = line->json ? render_log_json(report) : render_log_text(report);
  output.verdict = report.summary.counts.failures() > 0 ? LogVerdict::FailuresInSpan
                                                       : LogVerdict::NoFailures;
  return output;
}

}  // namespace qf::logread
