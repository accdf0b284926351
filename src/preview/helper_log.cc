/*
 * Reads the text of the helper's log back into structured results. parse_helper_log cuts the text
 * into entries; find_file_log picks the latest run for one path and folds the entries after it
 * into a FileLog, passing DEBUG entries to classify_rule_line. changes_by_name then sums such rule
 * lines up per header. Recognition rests on exact message wording, so the strings here must match
 * what the helper writes.
 */
#include "src/preview/helper_log.h"

#include <array>
#include <charconv>

namespace qf::preview {
namespace {

constexpr std::size_t kTimestampSize = 19;  // "YYYY-MM-DD HH:MM:SS"
constexpr std::array<std::string_view, 4> kLevels = {"ERROR", "WARN", "INFO", "DEBUG"};
constexpr std::string_view kProcessing = "Processing: ";
constexpr std::string_view kInput = "IN: ";
constexpr std::string_view kApplied = " header modification(s) applied";
constexpr std::string_view kDryRun = "modify_files=false \u2014 dry run, file not modified";

// Checks the shape only: 'd' stands for a digit and any other character for itself, so "9999-99-99
// 99:99:99" passes too.
bool is_timestamp(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

// The entry a line holds, or nothing when it does not start like one.
std::optional<LogEntry> entry_of(std::string_view line) {
  // The length test comes first, so the substring and the index after it stay within the line.
  if (line.size() <= kTimestampSize + 1 || !is_timestamp(line.substr(0, kTimestampSize)) ||
      line[kTimestampSize] != ' ') {
    return std::nullopt;
  }
  const std::string_view rest = line.substr(kTimestampSize + 1);
  for (const std::string_view level : kLevels) {
    // The space after the level must be there, but the message may be empty. Further spaces stay
    // in the message, which is why classify_rule_line meets an indent.
    if (rest.size() > level.size() && rest.starts_with(level) && rest[level.size()] == ' ') {
      return LogEntry{std::string(level), std::string(rest.substr(level.size() + 1))};
    }
  }
  return std::nullopt;
}

// The count of "N header modification(s) applied", if `message` is that.
std::optional<std::size_t> applied_count(std::string_view message) {
  if (!message.ends_with(kApplied)) return std::nullopt;
  const std::string_view digits = message.substr(0, message.size() - kApplied.size());
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // The digits must fill the whole text before the suffix: "12" counts, while "12x", a leading
  // space or a number too large for size_t gives nothing.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return count;
}

// An INFO entry that begins the next file or input also closes the current one, since no entry
// marks the end.
bool ends_file(const LogEntry& entry) {
  return entry.level == "INFO" &&
         (entry.message.starts_with(kProcessing) || entry.message.starts_with(kInput));
}

// Entries come in log order and each outcome overwrites the one before, so the last that matches
// decides. Levels are tested before wording, and a message that matches nothing changes nothing.
void take_entry(const LogEntry& entry, std::span<const HostnamePair> pairs, FileLog& file) {
  if (entry.level == "DEBUG") {
    file.rules.push_back(classify_rule_line(entry.message, pairs));
  } else if (entry.level == "ERROR" || entry.level == "WARN") {
    file.outcome = FileOutcome::Failed;
    file.failure = entry.message;
  } else if (entry.message == "No changes needed") {
    file.outcome = FileOutcome::NoChange;
  } else if (entry.message.starts_with("File rewritten successfully: ")) {
    file.outcome = FileOutcome::Rewritten;
  } else if (entry.message == kDryRun) {
    file.outcome = FileOutcome::DryRun;
  } else if (const auto count = applied_count(entry.message)) {
    // Sets the count alone; the outcome comes from other entries.
    file.modification_count = *count;
  }
}

}  // namespace

std::vector<LogEntry> parse_helper_log(std::string_view text) {
  std::vector<LogEntry> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Steps past the line feed as well. A last line without one is still read, and a final line
    // feed adds no empty line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (auto entry = entry_of(line)) {
      entries.push_back(std::move(*entry));
    } else if (!entries.empty()) {
      // A line that does not start like an entry continues the message before it, line feed
      // included. Such lines ahead of the first entry are dropped.
      entries.back().message += '\n';
      entries.back().message += line;
    }
  }
  return entries;
}

RuleLine classify_rule_line(std::string_view message, std::span<const HostnamePair> pairs) {
  RuleLine rule;
  // Keeps the message as logged, indent included; only the view below is trimmed.
  rule.text = std::string(message);
  std::string_view text = message;
  if (text.starts_with("  ")) text.remove_prefix(2);

  // Must precede the general "STRIP: " case, which would take the bracketed part as part of the
  // header name.
  if (text == "STRIP: X-Mailer (Tessmark)") {
    rule.header_name = "x-mailer";
    rule.removes = true;
  } else if (text.starts_with("STRIP: ")) {
    rule.header_name = std::string(text.substr(7));
    rule.removes = true;
  } else if (text.starts_with("REWRITE Received: ")) {
    rule.header_name = "received";
  } else if (text.starts_with("REWRITE Message-ID: ")) {
    rule.header_name = "message-id";
  } else if (text.starts_with("REWRITE X-Mailer -> ")) {
    rule.header_name = "x-mailer";
  } else if (text.starts_with("HOSTNAME: ")) {
    const std::string_view rest = text.substr(10);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      // Building the full prefix from a configured pair finds the header name even when a host
      // name itself contains " in ". For the pair a and b, "a -> b in Received" gives the name
      // "Received" and that pair's index; the first matching pair wins.
      const std::string prefix = pairs[i].from + " -> " + pairs[i].to + " in ";
      if (rest.starts_with(prefix)) {
        rule.header_name = std::string(rest.substr(prefix.size()));
        rule.hostname_pair = i;
        return rule;
      }
    }
    // Not a configured pair (the configuration changed?): the name is what
    // follows the last " in ".
    if (const std::size_t in = rest.rfind(" in "); in != std::string_view::npos) {
      // Here no pair index is recorded. Without any " in " the name stays unset as well.
      rule.header_name = std::string(rest.substr(in + 4));
    }
  }
  return rule;
}

HeaderChanges changes_by_name(std::span<const RuleLine> rules) {
  HeaderChanges changes;
  for (const RuleLine& rule : rules) {
    if (!rule.header_name) continue;
    // The first rule for a name creates its entry and later ones add to it, so a header can end up
    // both rewritten and removed.
    HeaderChange& change = changes[*rule.header_name];
    (rule.removes ? change.removed : change.rewritten) = true;
  }
  return changes;
}

FileLog find_file_log(std::span<const LogEntry> log, std::string_view path,
                      std::span<const HostnamePair> pairs) {
  const std::string processing = std::string(kProcessing) + std::string(path);
  // log.size() stands for "not found", as no entry has that index.
  std::size_t start = log.size();
  // Searches from the end, so a path processed several times yields its latest run. The whole
  // message must match, so the path has to be spelt as it was logged.
  for (std::size_t i = log.size(); i-- > 0;) {
    if (log[i].level == "INFO" && log[i].message == processing) {
      start = i;
      break;
    }
  }
  FileLog file;
  if (start == log.size()) return file;
  // Starts after the "Processing: " entry, which would itself satisfy ends_file and stop the loop
  // at once.
  for (std::size_t i = start + 1; i < log.size() && !ends_file(log[i]); ++i) {
    take_entry(log[i], pairs, file);
  }
  return file;
}

}  // namespace qf::preview
