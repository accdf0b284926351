#include "src/preview/preview.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include "shared/src/config/config_file.h"
#include "shared/src/fileio/file_io.h"
#include "shared/src/text/text.h"
#include "src/check/helper_location.h"
#include "src/check/line_checks.h"
#include "src/preview/block_layout.h"
#include "src/preview/dkim.h"
#include "src/preview/host_names.h"
#include "src/preview/non_header_lines.h"
#include "src/preview/rule_events.h"
#include "src/rewrite/header_block.h"
#include "src/rewrite/match_patterns.h"
#include "src/rewrite/message.h"
#include "src/rewrite/message_log.h"
#include "src/settings/helper_files.h"
#include "src/settings/rewrite_settings.h"

namespace qf::preview {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

// The same file: one device and inode.
std::optional<std::pair<dev_t, ino_t>> file_id(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair(info.st_dev, info.st_ino);
}

// A warning when the helper in `helper_dir` reads some other file than
// `config`, or none: it takes the first of its candidates that it can read
// as UTF-8 text. Looked at with this program's rights.
std::optional<Finding> lookup_finding(const fs::path& config, const fs::path& helper_dir) {
  const std::string shown_below = "; shown below is what it would do with this file";
  const ConfigChoice choice = choose_config_file(config_candidates(helper_dir));
  if (choice.taken) {
    if (file_id(config) == std::pair(choice.device, choice.inode)) return std::nullopt;
    return Finding{config.string(), 0,
                   "the helper does not read this file: it reads " +
                       choice.candidates[*choice.taken].path.string() +
                       ", the first of the places it looks that holds one" + shown_below,
                   FindingKind::Warning};
  }
  return Finding{config.string(), 0,
                 "the helper does not read this file: none of the places it looks holds one "
                 "it can read, so it runs with its defaults" + shown_below,
                 FindingKind::Warning};
}

// The header block of `content` as a reader of lines sees it. A block cut
// at LF LF that ends in CR holds the first half of its last line's CR LF:
// the helper writes CR LF after each header and then the LF of such a
// file, so every rewritten LF file would otherwise seem to have changed
// its last header.
std::string header_block_of(std::string_view content) {
  const QueueFileParts parts = split_queue_file(content);
  std::string_view block = parts.header_block;
  if (parts.block_line_ending == "\n" && block.ends_with('\r')) block.remove_suffix(1);
  return std::string(block);
}

std::vector<std::string> raw_texts(const std::vector<HeaderRecord>& records) {
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (const HeaderRecord& record : records) texts.emplace_back(record.raw);
  return texts;
}

// A problem whose text names nothing of the message, so it is its own kind.
Problem plain(std::string text) {
  Problem problem{text, std::move(text)};
  return problem;
}

// The kind of a read failure leaves the file's name out.
Problem cannot_read(std::string_view name, const FileError& error) {
  return {log_text::read_failed(name, error).text, "cannot be read: " + error.describe()};
}

MessageReport failed(std::string name, Problem failure) {
  MessageReport report;
  report.name = std::move(name);
  report.failure = std::move(failure);
  return report;
}

// Fills in the diff, the rules (both only with `details`), the counts and
// the warnings of a message that the rules changed. `before_block` is its
// header block as it was, `rewrite` what the rules made of it.
void describe_rewrite(std::string_view before_block, const MessageRewrite& rewrite,
                      const RewriteSettings& settings, bool details, MessageReport& report) {
  // The old block passed the UTF-8 check in rewrite_message.
  const std::vector<HeaderRecord> before = parse_header_block(before_block);
  if (details) {
    // The new block is made of the old one's pieces and the configured
    // texts, so it is UTF-8 too.
    const std::string after_block = header_block_of(rewrite.new_content());
    const std::vector<HeaderRecord> after = parse_header_block(after_block);
    report.diff = make_hunks(diff_headers(raw_texts(before), raw_texts(after)));
    for (const RuleEvent& event : rewrite.events) {
      report.rules.push_back(log_text::rule_event(event, settings).text);
    }
  }
  // Each names what it is about (the signature, the pair and host name),
  // not the message.
  for (std::string& warning : signature_warnings(before, changes_by_name(rewrite.events))) {
    report.warnings.push_back(plain(std::move(warning)));
  }
  for (std::string& warning : host_name_warnings(rewrite.events, settings)) {
    report.warnings.push_back(plain(std::move(warning)));
  }
  report.changed = rewrite.modification_count;
  const ChangeCounts counts = count_changes(rewrite.events);
  report.removed = counts.removed;
  report.rewritten = counts.rewritten;
}

// Reads one message and reports what the rules make of it; its events
// are added to `all_events`.
MessageReport preview_message(const MessageInput& message, const RewriteSettings& settings,
                              const RewriteSettings& rewriting, const RewritePatterns& patterns,
                              bool details, std::vector<RuleEvent>& all_events) {
  if (message.error) return failed(message.name, *message.error);
  auto content = read_whole_file(message.path.string(), settings.max_message_size);
  if (!content) return failed(message.name, cannot_read(message.name, content.error()));

  const std::string before_block = header_block_of(*content);
  const std::optional<LayoutFault> fault = find_layout_fault(*content);
  const MessageRewrite rewrite = rewrite_message(std::move(*content), rewriting, patterns,
                                                 RuleDetail::WithHostnameMatches);
  MessageReport report;
  report.name = message.name;
  switch (rewrite.outcome) {
    case MessageOutcome::NotUtf8:
      report.failure = {log_text::not_utf8(rewrite.utf8_error.value_or(Utf8Error{})).text,
                        "the header block is not UTF-8 text, so the helper skips it"};
      break;
    case MessageOutcome::CrOnly:
      report.failure = {log_text::cr_only(message.name).text,
                        "its line ends are CR only, so the helper skips it"};
      break;
    case MessageOutcome::NoHeaders:
      report.failure = {log_text::no_headers(message.name).text,
                        "no headers, so the helper skips it"};
      break;
    case MessageOutcome::MatchFailed:
      report.failure = {log_text::match_failed(message.name, *rewrite.match_error).text,
                        "a pattern search failed: " + rewrite.match_error->message};
      break;
    case MessageOutcome::TooLarge:
      report.failure = {log_text::too_large(message.name, rewriting.max_message_size).text,
                        "the rewritten message would be over max_message_size"};
      break;
    case MessageOutcome::DryRun:
      // The rewrite is asked for with modify_files=true.
      report.failure = plain("the rules reported a dry run although modify_files=true was set");
      break;
    case MessageOutcome::NoChange:
      report.status = MessageStatus::Unchanged;
      break;
    case MessageOutcome::Changed:
      report.status = MessageStatus::Changed;
      describe_rewrite(before_block, rewrite, settings, details, report);
      break;
  }
  // Only the host-name warnings above read where a name matched; what is
  // kept for the whole run needs no copy of the header.
  for (const RuleEvent& event : rewrite.events) {
    all_events.push_back(event);
    all_events.back().hostname_matches.reset();
  }
  if (fault) report.warnings.push_back(plain(layout_warning(*fault, rewrite)));
  // The lines of a block with NUL bytes in it are cut out of text of
  // another kind, and saying which of them hold no colon would only add
  // noise to the warning about the bytes.
  const bool nul_bytes = fault && *fault != LayoutFault::CrOnlyLineEnds &&
                         *fault != LayoutFault::NoLineEnd;
  if (report.status == MessageStatus::Failed || nul_bytes) return report;
  if (auto warning = non_header_warning(before_block)) {
    report.warnings.push_back({std::move(*warning), std::string(kNonHeaderWarning)});
  }
  return report;
}

std::string plural(std::size_t count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

std::string coloured(std::string_view colour, std::string_view text, bool use_colour) {
  if (!use_colour) return std::string(text);
  return std::string(colour) + std::string(text) + std::string(kReset);
}

std::string summary_of(const MessageReport& message) {
  switch (message.status) {
    case MessageStatus::Unchanged:
      return "no change";
    case MessageStatus::Failed:
      return "not processed: " + message.failure.text;
    case MessageStatus::Changed:
      break;
  }
  return plural(message.changed, "header") + " changed (" + std::to_string(message.removed) +
         " removed, " + std::to_string(message.rewritten) + " rewritten)";
}

std::string totals_line(const PreviewReport& report) {
  std::size_t changed = 0, unchanged = 0, failures = 0;
  std::size_t headers = 0, removed = 0, rewritten = 0, warnings = 0;
  for (const MessageReport& message : report.messages) {
    switch (message.status) {
      case MessageStatus::Changed:
        ++changed;
        break;
      case MessageStatus::Unchanged:
        ++unchanged;
        break;
      case MessageStatus::Failed:
        ++failures;
        break;
    }
    headers += message.changed;
    removed += message.removed;
    rewritten += message.rewritten;
    warnings += message.warnings.size();
  }
  return "Total: " + plural(report.messages.size(), "message") + ", " + std::to_string(changed) +
         " changed, " + std::to_string(unchanged) + " unchanged, " + std::to_string(failures) +
         " not processed; " + plural(headers, "header") + " changed (" + std::to_string(removed) +
         " removed, " + std::to_string(rewritten) + " rewritten); " + plural(warnings, "warning") +
         "\n";
}

std::string unfired_rules_text(const PreviewReport& report) {
  if (report.unfired_rules.empty()) return {};
  std::string out = "Rules that fired in no message:\n";
  for (const std::string& rule : report.unfired_rules) out += "  " + printable_line(rule) + "\n";
  return out;
}

// One kind of problem and the messages that have it.
struct KindCount {
  std::string_view kind;
  std::size_t messages = 0;
  std::vector<std::string_view> examples;  // the first kSummaryExamples names
  std::size_t last_message = 0;            // index of the last message counted, plus one
};

// Returns every kind in `problems` (one span for each message of
// `messages`) with the messages that have it, each message counted once,
// most messages first and in the order first met among equals. The views
// point into `messages` and `problems`.
std::vector<KindCount> count_kinds(std::span<const MessageReport> messages,
                                   std::span<const std::span<const Problem>> problems) {
  std::vector<KindCount> kinds;
  std::map<std::string_view, std::size_t, std::less<>> index;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (const Problem& problem : problems[i]) {
      const auto [at, added] = index.try_emplace(problem.kind, kinds.size());
      if (added) kinds.push_back({problem.kind, 0, {}, 0});
      KindCount& kind = kinds[at->second];
      if (kind.last_message == i + 1) continue;
      kind.last_message = i + 1;
      ++kind.messages;
      if (kind.examples.size() < kSummaryExamples) kind.examples.push_back(messages[i].name);
    }
  }
  std::stable_sort(kinds.begin(), kinds.end(), [](const KindCount& a, const KindCount& b) {
    return a.messages > b.messages;
  });
  return kinds;
}

// The kinds under `title`, at most kSummaryKinds of them, each with its
// count and examples; nothing when there is no kind.
std::string render_kinds(std::string_view title, std::span<const KindCount> kinds) {
  if (kinds.empty()) return {};
  std::string out = std::string(title) + "\n";
  const std::size_t shown = std::min(kinds.size(), kSummaryKinds);
  for (const KindCount& kind : kinds.first(shown)) {
    out += "  " + plural(kind.messages, "message") + ": " + printable_line(kind.kind) + "\n";
    std::string examples;
    for (const std::string_view name : kind.examples) {
      examples += (examples.empty() ? "" : ", ") + printable_line(name);
    }
    if (kind.messages > kind.examples.size()) examples += ", ...";
    out += "    " + std::string(kind.messages == 1 ? "in " : "e.g. ") + examples + "\n";
  }
  if (shown < kinds.size()) {
    std::size_t rest = 0;
    for (const KindCount& kind : kinds.subspan(shown)) rest += kind.messages;
    out += "  and " + std::to_string(kinds.size() - shown) + " more kinds in " +
           std::to_string(rest) + " messages in all (--full shows each message)\n";
  }
  return out;
}

}  // namespace

std::vector<MessageInput> expand_inputs(std::span<const fs::path> inputs) {
  std::vector<MessageInput> messages;
  for (const fs::path& input : inputs) {
    struct stat info {};
    if (::stat(input.c_str(), &info) != 0) {
      messages.push_back(
          {input.string(), input, cannot_read(input.string(), FileError::from_errno(errno))});
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      std::optional<Problem> error;
      if (!S_ISREG(info.st_mode)) error = plain("is neither a regular file nor a folder");
      messages.push_back({input.string(), input, error});
      continue;
    }
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator it(input, error), end; !error && it != end; it.increment(error)) {
      std::error_code type_error;
      if (it->is_regular_file(type_error)) names.push_back(it->path().filename().string());
    }
    if (error) {
      messages.push_back(
          {input.string(), input, plain("cannot list the folder: " + error.message())});
      continue;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const fs::path path = input / name;
      messages.push_back({input == "." ? name : path.string(), path, std::nullopt});
    }
  }
  return messages;
}

std::expected<PreviewReport, PreviewError> run_preview(const PreviewRequest& request) {
  const std::string config_name = request.config.string();
  auto config_text = read_config_file(request.config);
  if (!config_text) {
    const ConfigReadError& error = config_text.error();
    if (error.kind == ConfigReadError::Kind::NotUtf8) {
      return std::unexpected(PreviewError{config_name + " is not UTF-8 text (" +
                                          describe_utf8_error(error.utf8_error) +
                                          "): the helper would pass it over and use its defaults"});
    }
    return std::unexpected(PreviewError{"cannot read the configuration file " + config_name +
                                        ": " + error.file_error.describe()});
  }
  ConfigMap config;
  parse_config_text(*config_text, config);
  const RewriteSettings settings = build_rewrite_settings(config);
  // What the helper writes back once modify_files=true is set; only the
  // dry run depends on that setting.
  RewriteSettings rewriting = settings;
  rewriting.modify_files = true;

  PreviewReport report;
  if (auto helper = check::locate_helper(request.helper, request.program_dir); !helper) {
    report.run_failures.push_back(helper.error().describe());
  } else {
    report.helper_dir = helper->program_folder;
    if (auto lookup = lookup_finding(request.config, *report.helper_dir)) {
      report.config_findings.push_back(std::move(*lookup));
    }
  }
  for (Finding& finding : check::check_config_text(config_name, *config_text)) {
    report.config_findings.push_back(std::move(finding));
  }
  if (!settings.modify_files) {
    report.notes.push_back("note: " + config_name +
                           " does not set modify_files=true, so the helper only logs what it "
                           "would change (a dry run). Shown here is what it does once it is "
                           "set; the messages are only read.");
  }
  const std::vector<MessageInput> messages = expand_inputs(request.inputs);
  auto patterns = compile_match_patterns();
  if (!patterns) {
    report.internal_error = "internal error: " + patterns.error().message;
    for (const MessageInput& message : messages) {
      report.messages.push_back(failed(
          message.name, message.error.value_or(plain("the built-in match patterns cannot be used"))));
    }
    return report;
  }

  report.summary = request.form == ReportForm::Summary ||
                   (request.form == ReportForm::Automatic && messages.size() > kFullReportLimit);
  std::vector<RuleEvent> all_events;
  bool any_processed = false;
  const HostnameSearch hostnames(rewriting.hostname_map);
  for (const MessageInput& message : messages) {
    report.messages.push_back(preview_message(message, settings, rewriting,
                                              patterns->view(&hostnames), !report.summary,
                                              all_events));
    any_processed = any_processed || report.messages.back().status != MessageStatus::Failed;
    if (request.on_progress) request.on_progress(report.messages.size(), messages.size());
  }
  if (any_processed) report.unfired_rules = unfired_rules(all_events, settings);
  return report;
}

std::string render_message_report(const MessageReport& message, bool colour) {
  std::string out;
  if (message.status == MessageStatus::Changed) {
    out += render_unified_diff(message.diff, message.name + " (before)", message.name + " (after)",
                               colour);
    if (message.diff.empty()) {
      out += "(the header block reads as before: a rule put in the same text it found)\n";
    }
    if (!message.rules.empty()) {
      out += "Rules that fired:\n";
      for (const std::string& rule : message.rules) out += printable_line(rule) + "\n";
    }
  }
  for (const Problem& warning : message.warnings) {
    out += coloured(kYellow, "warning: " + printable_line(warning.text), colour) + "\n";
  }
  out += coloured(kBold, printable_line(message.name) + ": " + printable_line(summary_of(message)),
                  colour) +
         "\n";
  return out;
}

std::string render_totals(const PreviewReport& report) {
  return unfired_rules_text(report) + totals_line(report);
}

std::string render_summary(const PreviewReport& report) {
  std::string out = totals_line(report);
  std::vector<std::span<const Problem>> warnings, failures;
  for (const MessageReport& message : report.messages) {
    warnings.emplace_back(message.warnings);
    failures.emplace_back(std::span(&message.failure, message.status == MessageStatus::Failed));
  }
  out += render_kinds("Warnings, by the number of messages they concern:",
                      count_kinds(report.messages, warnings));
  out += render_kinds("Not processed, by the number of messages:",
                      count_kinds(report.messages, failures));
  return out + unfired_rules_text(report);
}

ExitStatus preview_exit_status(const PreviewReport& report) {
  if (report.internal_error) return ExitStatus::CannotRun;
  const bool config_warned = check::heaviest_kind(report.config_findings) != FindingKind::Note;
  const bool message_warned =
      std::any_of(report.messages.begin(), report.messages.end(), [](const MessageReport& m) {
        return m.status == MessageStatus::Failed || !m.warnings.empty();
      });
  if (config_warned || message_warned || !report.run_failures.empty()) {
    return ExitStatus::Warnings;
  }
  return ExitStatus::NothingToReport;
}

}  // namespace qf::preview
