/*
 * Turns the lines of a log into one LogSummary. add_line parses a line, notes its file's time
 * range and decides whether the entry is in the span; add_entry then looks for gaps, counts by
 * kind, and passes rule lines to add_rule and failures to add_failure. A line that is no entry
 * shares the fate of the entry before it, so lines must come oldest first, with begin_file ahead
 * of each file's lines. Names and failure groups collect in maps until finish sorts them into
 * lists and moves the summary out, which ends the summarizer's use.
 */
#include "src/logread/log_summary.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace qf::logread {
namespace {

// A text of exactly kMaxKeptTextBytes stays whole; a longer one comes out as 4096 bytes plus the 6
// of kCutMark.
std::string kept(std::string_view text) {
  if (text.size() <= kMaxKeptTextBytes) return std::string(text);
  return std::string(text.substr(0, kMaxKeptTextBytes)) + std::string(kCutMark);
}

// Names the rules by their event line, without the indent; a host-name
// replacement by the header it was made in, the pair being counted apart.
std::string rule_name(const ParsedLogMessage& message, std::string_view text) {
  if (message.kind == LogKind::Hostname) return "HOSTNAME in " + kept(message.values[2]);
  while (text.starts_with(' ')) text.remove_prefix(1);
  return kept(text);
}

// The rule a line's kind stands for, without what the message put in it;
// empty for a line that is no rule's.
std::string_view rule_kind_name(LogKind kind) {
  // A new rule kind must be named here: add_entry takes a non-empty name as the sign of a rule
  // line, and a kind without a case there falls to its default, which counts nothing.
  switch (kind) {
    case LogKind::StripHeader: return "STRIP";
    case LogKind::BrandReceived: return "REWRITE Received";
    case LogKind::MessageIdPrefix: return "REWRITE Message-ID";
    case LogKind::StripXMailer: return "STRIP X-Mailer";
    case LogKind::ReplaceXMailer: return "REWRITE X-Mailer";
    case LogKind::Hostname: return "HOSTNAME";
    default: return "";
  }
}

std::vector<NameCount> busiest_first(
    const std::map<std::string, std::uint64_t, std::less<>>& names) {
  std::vector<NameCount> list;
  list.reserve(names.size());
  for (const auto& [name, count] : names) list.push_back(NameCount{name, count});
  // The map yields names in byte order and the sort is stable, so names with equal counts stay in
  // that order.
  std::stable_sort(list.begin(), list.end(),
                   [](const NameCount& a, const NameCount& b) { return a.count > b.count; });
  return list;
}

}  // namespace

LogSummarizer::LogSummarizer(SummaryOptions options) : options_(std::move(options)) {
  summary_.gap_limit_seconds = options_.gap_limit_seconds;
}

void LogSummarizer::begin_file(std::string_view name, bool compressed) {
  summary_.files.push_back(ReadFile{std::string(name), compressed, {}, {}});
}

void LogSummarizer::add_continuations(std::uint64_t count, std::uint64_t cut) {
  // in_span_ still holds the verdict on the last entry. It starts false, so lines before the first
  // entry are not counted.
  if (!in_span_) return;
  summary_.counts.lines += count;
  summary_.counts.continued += count;
  summary_.counts.cut += cut;
}

void LogSummarizer::add_line(std::string_view line, bool cut) {
  const std::optional<LogLine> entry = parse_log_line(line);
  if (!entry) {
    // A continuation belongs to the entry before it, in the span or not.
    add_continuations(1, cut ? 1 : 0);
    return;
  }
  // Done before the span is looked at, so a file's range covers entries older than `since` too.
  if (!summary_.files.empty()) {
    ReadFile& file = summary_.files.back();
    if (file.first_timestamp.empty()) file.first_timestamp = std::string(entry->timestamp);
    file.last_timestamp = std::string(entry->timestamp);
  }
  // The stamps run from year to second at fixed widths, so comparing them as text compares the
  // times. An entry stamped exactly `since` is in.
  in_span_ = !options_.since || entry->timestamp >= *options_.since;
  if (in_span_) {
    ++summary_.counts.lines;
    if (cut) ++summary_.counts.cut;
  }
  add_entry(*entry, line);
}

void LogSummarizer::add_entry(const LogLine& entry, std::string_view line) {
  const ParsedLogMessage message = parse_log_message(entry.level, entry.message);
  // Both are updated before the span check, so the first start-up in the span is judged by the
  // line really before it: a QUIT just before `since` still counts as its exit.
  const LogKind previous_kind = std::exchange(last_kind_, message.kind);
  const bool had_entry = std::exchange(seen_entry_, true);
  if (!in_span_) return;

  LogCounts& counts = summary_.counts;
  if (summary_.first_timestamp.empty()) summary_.first_timestamp = std::string(entry.timestamp);
  summary_.last_timestamp = std::string(entry.timestamp);
  // A stamp that is no time (the writer's zeros) neither opens nor closes a gap.
  if (const auto seconds = timestamp_seconds(entry.timestamp)) {
    // Strictly greater: with a limit of 600, 600 seconds are no gap and 601 are. A clock set back
    // gives a negative difference, hence no gap.
    if (last_seconds_ && *seconds - *last_seconds_ > options_.gap_limit_seconds) {
      if (summary_.gaps.size() < kMaxGaps) {
        summary_.gaps.push_back(Gap{last_stamp_, std::string(entry.timestamp),
                                    *seconds - *last_seconds_});
      } else {
        ++summary_.gaps_not_kept;
      }
    }
    last_seconds_ = seconds;
    last_stamp_ = std::string(entry.timestamp);
  }

  if (!rule_kind_name(message.kind).empty()) {
    add_rule(message, entry.message);
    return;
  }
  switch (message.kind) {
    case LogKind::Command: ++counts.commands; break;
    case LogKind::CutCommand:
      ++counts.commands;
      ++counts.cut_commands;
      break;
    case LogKind::StartUp: {
      ++counts.start_ups;
      const bool after_exit =
          previous_kind == LogKind::Quit || previous_kind == LogKind::InputClosed;
      // The first entry of all has no run before it that could have ended, so had_entry keeps it
      // from counting as a silent end.
      const bool after_silent_end = had_entry && !after_exit;
      if (after_silent_end) ++counts.silent_ends;
      // A start-up, like a Processing line, begins a new allowance of names for both lists.
      rules_.new_in_message = hostname_pairs_.new_in_message = 0;
      if (summary_.start_ups.size() < kMaxStartUps) {
        summary_.start_ups.push_back(
            StartUp{std::string(entry.timestamp), kept(message.values.at(0)),
                    summary_.files.empty() ? std::string() : summary_.files.back().name,
                    after_silent_end});
      } else {
        ++summary_.start_ups_not_kept;
      }
      break;
    }
    case LogKind::Quit:
    case LogKind::InputClosed: ++counts.exits; break;
    case LogKind::Processing:
      ++counts.messages;
      rules_.new_in_message = hostname_pairs_.new_in_message = 0;
      break;
    case LogKind::Rewritten: ++counts.rewritten; break;
    case LogKind::NoChanges: ++counts.unchanged; break;
    case LogKind::DryRun: ++counts.dry_run; break;
    case LogKind::NotUtf8: ++counts.skipped_not_utf8; break;
    case LogKind::CrOnly: ++counts.skipped_cr_only; break;
    case LogKind::NoHeaders: ++counts.skipped_no_headers; break;
    case LogKind::Modifications: {
      std::uint64_t number = 0;
      const std::string_view digits = message.values[0];
      // The view need not end in a NUL, so from_chars is given its end. A number that does not fit
      // 64 bits fails and adds nothing.
      if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec == std::errc()) {
        counts.modifications += number;
      }
      break;
    }
    case LogKind::ReadFailed:
      ++counts.read_failures;
      // The reason is the error's words without the path, so files that fail alike share a group.
      add_failure("read failure", message.values[1], line);
      break;
    case LogKind::WriteFailed:
      ++counts.write_failures;
      add_failure("write failure", message.values[1], line);
      break;
    case LogKind::MatchFailed:
      ++counts.pattern_search_failures;
      add_failure("pattern-search failure", message.values[1], line);
      break;
    case LogKind::OutOfMemory:
      ++counts.memory_failures;
      add_failure("memory failure", "out of memory", line);
      break;
    case LogKind::FilterNotInstalled:
      ++counts.filter_not_installed;
      add_failure("system-call filter not installed", message.values[0], line);
      break;
    case LogKind::Other:
      ++counts.unknown;
      // Just the ERROR lines among the unknown ones form a group, with the whole message as its
      // reason.
      if (entry.level == LogLevel::Error) {
        ++counts.other_errors;
        add_failure("other error", entry.message, line);
      } else if (entry.level == LogLevel::Warn) {
        ++counts.other_warnings;
      }
      break;
    default:
      break;
  }
}

void LogSummarizer::add_rule(const ParsedLogMessage& message, std::string_view text) {
  ++summary_.counts.rule_lines;
  const std::string_view kind = rule_kind_name(message.kind);
  // std::less<> lets find take the view, so a string is built only for a kind not yet seen. The
  // map holds at most the six names of rule_kind_name and needs no bound.
  if (auto found = rule_kinds_.find(kind); found != rule_kinds_.end()) {
    ++found->second;
  } else {
    rule_kinds_.try_emplace(std::string(kind), 1);
  }
  count_name(rules_, rule_name(message, text));
  if (message.kind == LogKind::Hostname) {
    count_name(hostname_pairs_, kept(message.values[0]) + " -> " + kept(message.values[1]));
  }
}

void LogSummarizer::add_failure(std::string_view kind, std::string_view reason,
                                std::string_view line) {
  auto key = std::make_pair(std::string(kind), kept(reason));
  auto found = failures_.find(key);
  if (found == failures_.end()) {
    // At the bound, a new reason goes to the kOtherReasons group of its kind, which try_emplace
    // creates once and finds from then on. The groups can thus pass the bound by one for each
    // kind.
    if (failures_.size() >= kMaxFailureGroups) key.second = std::string(kOtherReasons);
    found = failures_.try_emplace(key, FailureGroup{key.first, key.second, 0, {}}).first;
  }
  ++found->second.count;
  if (found->second.examples.size() < kFailureExamples) {
    found->second.examples.push_back(kept(line));
  }
}

void LogSummarizer::count_name(Names& names, std::string_view name) {
  auto found = names.counts.find(name);
  if (found == names.counts.end()) {
    // Both limits concern new names only; a listed name is counted under itself even when the
    // allowance is used up. With room in the list, 10100 new names in one message give 64 entries
    // and 10036 counts under kFloodName.
    if (names.new_in_message < kMaxNewNamesPerMessage &&
        names.counts.size() < kMaxDistinctNames) {
      found = names.counts.try_emplace(std::string(name), 0).first;
      ++names.new_in_message;
    } else {
      const std::string_view bucket =
          names.new_in_message >= kMaxNewNamesPerMessage ? kFloodName : kOthersName;
      // The two buckets take nothing from the allowance and may lengthen the list past
      // kMaxDistinctNames.
      found = names.counts.try_emplace(std::string(bucket), 0).first;
    }
  }
  ++found->second;
}

LogSummary LogSummarizer::finish() && {
  summary_.rule_kinds = busiest_first(rule_kinds_);
  summary_.rules = busiest_first(rules_.counts);
  summary_.hostname_pairs = busiest_first(hostname_pairs_.counts);
  // The map runs by kind and then reason, an order that groups of equal count keep through the
  // stable sort.
  for (auto& [key, group] : failures_) summary_.failures.push_back(std::move(group));
  std::stable_sort(summary_.failures.begin(), summary_.failures.end(),
                   [](const FailureGroup& a, const FailureGroup& b) { return a.count > b.count; });
  // Without the move, returning a member would copy it.
  return std::move(summary_);
}

}  // namespace qf::logread
