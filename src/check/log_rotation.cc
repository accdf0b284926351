/*
 * Reads the rule files of a logrotate folder and turns them into a finding about one log. The
 * folder check gathers the usable names, sorts them and hands the text of the files it can read to
 * the parser, then matches the parsed blocks against the log's path in that order. The first block
 * that matches settles the answer and ends the search. When none does, the first block of the
 * shipped file, remembered on the way, decides between a warning and a note. Nothing is kept
 * between calls, and every way out of the check returns exactly one finding.
 */
#include "src/check/log_rotation.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "shared/src/fileio/file_io.h"
#include "shared/src/text/text.h"

namespace qf::check {
namespace {

namespace fs = std::filesystem;

constexpr off_t kMaxRuleFileSize = off_t{1} << 20;

// A path or a rule's text as a terminal may show it: both come from files
// anyone with write access to the folders could have named.
std::string shown_text(std::string_view text) { return escaped_text(text, EscapeFor::Terminal); }

// A carriage return counts as blank so that CRLF files parse alike: "endscript\r" is trimmed to
// "endscript" before it is compared.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The words of `text`, a quoted word taken as one without its quotes.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  while (true) {
    text = trimmed(text);
    if (text.empty()) return words;
    if (text.front() == '"' || text.front() == '\'') {
      // For "/var/log/b c.log" in quotes the closing quote is at index 17, so 16 characters from
      // index 1 are the word and 18 are dropped. Without a closing quote the rest of the text
      // becomes the word.
      const std::size_t end = text.find(text.front(), 1);
      words.emplace_back(text.substr(1, end == std::string_view::npos ? end : end - 1));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      continue;
    }
    // The text was just trimmed, so the word has at least one character and each pass shortens the
    // text; the loop must end.
    const std::size_t end = text.find_first_of(" \t");
    words.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
}

bool is_script_start(std::string_view word) {
  return word == "postrotate" || word == "prerotate" || word == "firstaction" ||
         word == "lastaction" || word == "preremove";
}

// The names logrotate passes over in its folder.
bool is_passed_over(const std::string& name) {
  static constexpr std::string_view kEndings[] = {"~", ".dpkg-old", ".dpkg-dist", ".dpkg-new",
                                                  ".dpkg-bak", ".dpkg-del", ".bak", ".disabled",
                                                  ".rpmsave", ".rpmorig", ".rpmnew", ".swp"};
  // The empty test comes first because front() may not be called on an empty string.
  if (name.empty() || name.front() == '.') return true;
  return std::any_of(std::begin(kEndings), std::end(kEndings),
                     [&](std::string_view ending) { return name.ends_with(ending); }) ||
         name.find(".ucf-") != std::string::npos;
}

bool names(const LogrotateRule& rule, const fs::path& log_file) {
  const std::string log = log_file.lexically_normal().string();
  return std::any_of(rule.patterns.begin(), rule.patterns.end(), [&](const std::string& pattern) {
    return fs::path(pattern).lexically_normal().string() == log ||
           ::fnmatch(pattern.c_str(), log.c_str(), FNM_PATHNAME) == 0;
  });
}

std::string joined(const std::vector<std::string>& patterns) {
  std::string out;
  for (const std::string& pattern : patterns) out += (out.empty() ? "" : " ") + pattern;
  return out;
}

}  // namespace

// A line is read as part of a script, part of a block or outside both, tested in that order. A
// block still open when the text ends is not returned, nor are paths with no "{" after them.
std::vector<LogrotateRule> parse_logrotate_rules(std::string_view text) {
  std::vector<LogrotateRule> rules;
  std::optional<LogrotateRule> open;  // the block being read
  LogrotateRule pending;              // paths written before their "{"
  bool copytruncate = false;          // outside any block
  bool in_script = false;
  for (std::size_t number = 1; !text.empty(); ++number) {
    // Cut at LF; the text need not be UTF-8.
    const std::size_t newline = text.find('\n');
    const std::string_view content = trimmed(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (content.empty() || content.front() == '#') continue;
    // Tested before the block's own lines, so a "}" or a directive's name inside a script neither
    // closes the block nor changes it.
    if (in_script) {
      in_script = content != "endscript";
      continue;
    }
    if (open) {
      if (content.starts_with('}')) {
        rules.push_back(std::move(*open));
        open.reset();
        continue;
      }
      const std::vector<std::string> words = words_of(content);
      // The last of the two directives in a block wins, over the value taken from outside as well.
      if (words.front() == "copytruncate") open->copytruncate = true;
      if (words.front() == "nocopytruncate") open->copytruncate = false;
      in_script = is_script_start(words.front());
      continue;
    }
    const std::size_t brace = content.find('{');
    const std::vector<std::string> words = words_of(content.substr(0, brace));
    if (brace == std::string_view::npos && pending.patterns.empty() && words.size() == 1 &&
        (words.front() == "copytruncate" || words.front() == "nocopytruncate")) {
      copytruncate = words.front() == "copytruncate";
      continue;
    }
    // Paths may span several lines; the rule keeps the number of the first, even when "{" comes
    // later.
    if (pending.patterns.empty()) pending.line = number;
    pending.patterns.insert(pending.patterns.end(), words.begin(), words.end());
    if (brace == std::string_view::npos) continue;
    // The exchange also empties `pending`, so the next block starts with no paths and records its
    // own line.
    open = std::exchange(pending, {});
    open->copytruncate = copytruncate;
  }
  return rules;
}

std::vector<Finding> check_log_rotation(const fs::path& log_file, const fs::path& folder) {
  std::error_code error;
  std::vector<std::string> names_in_folder;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code type_error;
    // A separate error code keeps an entry whose type cannot be read from ending the scan; that
    // entry is just left out.
    if (it->is_regular_file(type_error) && !is_passed_over(name)) names_in_folder.push_back(name);
  }
  if (error) {
    return {note("the logrotate folder " + shown_text(folder.string()) + " cannot be read (" +
                 error.message() + "): the log's rotation was not checked")};
  }
  // Directory order is unspecified; sorting makes the first match, and so the finding, the same on
  // every run.
  std::sort(names_in_folder.begin(), names_in_folder.end());

  std::optional<std::pair<fs::path, LogrotateRule>> shipped;
  for (const std::string& name : names_in_folder) {
    const fs::path file = folder / name;
    // The read refuses a file over the limit without reading it.
    const auto text = read_whole_file(file.string(), static_cast<std::size_t>(kMaxRuleFileSize));
    if (!text) continue;
    for (LogrotateRule& rule : parse_logrotate_rules(*text)) {
      if (names(rule, log_file)) {
        if (rule.copytruncate) {
          return {{file.string(), rule.line,
                   "the rule for " + shown_text(log_file.string()) +
                       " uses copytruncate, which loses the "
                   "lines the helper writes between the copy and the truncation; the helper "
                   "opens a new log by itself once the old one is renamed, so remove "
                   "copytruncate",
                   FindingKind::Warning}};
        }
        return {note("rotated by the rule on line " + std::to_string(rule.line) + " of " +
                         shown_text(file.string()),
                     log_file.string())};
      }
      // Reached only when this rule does not name the log, so moving it out is harmless. The first
      // block is kept even if the file has more.
      if (name == kShippedLogrotateName && !shipped) shipped = std::pair(file, std::move(rule));
    }
  }
  if (shipped) {
    return {{shipped->first.string(), shipped->second.line,
             "this rule rotates " + shown_text(joined(shipped->second.patterns)) +
                 ", not the log the helper writes, " + shown_text(log_file.string()) +
                 ", which nothing rotates: it grows without end (write its path here)",
             FindingKind::Warning}};
  }
  return {note("no rule in " + shown_text(folder.string()) + " names it, so nothing rotates it",
               log_file.string())};
}

}  // namespace qf::check
