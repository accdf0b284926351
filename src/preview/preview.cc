/*
 * Tries a configuration on a list of messages and gathers what the rewrite would do to them.
 * run_preview reads and checks the configuration, looks up which file the helper would take,
 * expands the inputs, settles the form of the report and then previews one message after another.
 * Each message's report is counted into the totals and tallies and passed to the caller's
 * callback, while fired rules collect in one counter for the whole run. preview_exit_status later
 * turns the finished report into an exit status.
 */
#include "src/preview/preview.h"

#include <sys/stat.h>

#include <span>
#include <string_view>
#include <utility>

#include "shared/src/config/config_file.h"
#include "shared/src/text/text.h"
#include "src/check/helper_location.h"
#include "src/check/line_checks.h"
#include "src/preview/inputs.h"
#include "src/preview/message_preview.h"
#include "src/preview/rule_events.h"
#include "src/rewrite/hostname_search.h"
#include "src/rewrite/match_patterns.h"
#include "src/settings/helper_files.h"
#include "src/settings/rewrite_settings.h"

namespace qf::preview {
namespace {

namespace fs = std::filesystem;

// The same file: one device and inode.
std::optional<std::pair<dev_t, ino_t>> file_id(const fs::path& path,
                                               const FileSystemCalls& calls = kRealFileSystemCalls) {
  // The device and inode together name a file, so two paths that reach it by different spellings
  // or links compare equal.
  struct stat info {};
  if (calls.stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair(info.st_dev, info.st_ino);
}

// A warning when the helper in `helper_dir` reads some other file than
// `config`, or none: it takes the first of its candidates that it can read
// as UTF-8 text. Looked at with this program's rights.
std::optional<Finding> lookup_finding(const fs::path& config, const fs::path& helper_dir) {
  const std::string shown_below = "; shown below is what it would do with this file";
  const ConfigChoice choice = choose_config_file(config_candidates(helper_dir));
  if (choice.taken) {
    // When `config` cannot be looked up, file_id gives nullopt, which equals no pair, so the
    // warning below is made.
    if (file_id(config) == std::pair(choice.device, choice.inode)) return std::nullopt;
    return Finding{config.string(), 0,
                   "the helper does not read this file: it reads " +
                       choice.candidates[*choice.taken].path.string() +
                       ", the first of the places it looks that holds one" + shown_below,
                   FindingKind::Warning};
  }
  // No candidate was taken, so there is no path to name.
  return Finding{config.string(), 0,
                 "the helper does not read this file: none of the places it looks holds one "
                 "it can read, so it runs with its defaults" + shown_below,
                 FindingKind::Warning};
}

// Counts `message` in and hands it on.
void report_message(const MessageReport& message, const PreviewRequest& request,
                    PreviewReport& report) {
  // Counting comes before the callback, and both paths through run_preview use this function, so
  // failed messages enter the totals as well.
  report.totals.add(message);
  report.warnings.add(message.name, message.warnings);
  if (message.status == MessageStatus::Failed) {
    // The tally takes a span; the single failure is passed as a span of one.
    report.failures.add(message.name, std::span(&message.failure, 1));
  }
  if (request.on_message) request.on_message(message);
}

}  // namespace

std::expected<PreviewReport, PreviewError> run_preview(const PreviewRequest& request) {
  const std::string config_name = request.config.string();
  auto config_text = read_config_file(request.config);
  if (!config_text) {
    const ConfigReadError& error = config_text.error();
    // Text that is not UTF-8 is told apart from a failed read because the helper reacts to it in
    // its own way: it passes the file over.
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
  // `settings` itself stays as configured, because the dry-run note below depends on its
  // modify_files.
  rewriting.modify_files = true;

  PreviewReport report;
  // A helper that is not found does not end the run: the failure is recorded, only the lookup
  // check is left out, and the messages are still previewed.
  if (auto helper = check::locate_helper(request.helper, request.program_dir); !helper) {
    report.run_failures.push_back(helper.error().describe());
  } else {
    report.helper_dir = helper->program_folder;
    if (auto lookup = lookup_finding(request.config, *report.helper_dir)) {
      report.config_findings.push_back(std::move(*lookup));
    }
  }
  // Checks the same text that was parsed above, so findings and rewrite concern one reading of the
  // file even if it changes meanwhile.
  for (Finding& finding : check::check_config_text(config_name, *config_text)) {
    report.config_findings.push_back(std::move(finding));
  }
  if (!settings.modify_files) {
    report.notes.push_back("note: " + config_name +
                           " does not set modify_files=true, so the helper only logs what it "
                           "would change (a dry run). Shown here is what it does once it is "
                           "set; the messages are only read.");
  }
  const FileSystemCalls& calls = *request.calls;
  const std::vector<MessageInput> messages = expand_inputs(request.inputs, calls);
  // Set before the patterns are compiled, so that on_start has the count on the error path too.
  report.message_count = messages.size();
  auto patterns = compile_match_patterns();
  if (!patterns) {
    // Each message is shown as not processed, in full.
    report.internal_error = "internal error: " + patterns.error().message;
    if (request.on_start) request.on_start(report);
    for (const MessageInput& message : messages) {
      // A message that already carries an error from expanding the inputs keeps it; the others get
      // the pattern problem as their reason.
      report_message(failed_message(message.name,
                                    message.error.value_or(plain_problem(
                                        "the built-in match patterns cannot be used"))),
                     request, report);
    }
    return report;
  }

  // The limit itself still gets the full report: 20 messages are shown one by one, 21 give the
  // summary. summary_by_count stays false when the caller asked for a summary.
  report.summary_by_count =
      request.form == ReportForm::Automatic && messages.size() > kFullReportLimit;
  report.summary = request.form == ReportForm::Summary || report.summary_by_count;
  // Has to follow the lines that set the form, since the callback receives the report with both
  // flags.
  if (request.on_start) request.on_start(report);
  FiredRules fired(settings);
  bool any_processed = false;
  // pattern_view is given the address of `hostnames`, and the context is used for every message,
  // so these objects are declared outside the loop and outlast it.
  const HostnameSearch hostnames(rewriting.hostname_map);
  const RewritePatterns pattern_view = patterns->view(&hostnames);
  // Holds both settings: as configured, and with modify_files on. Details are asked for only when
  // messages are shown singly.
  const MessageContext context{.settings = settings,
                               .rewriting = rewriting,
                               .patterns = pattern_view,
                               .details = !report.summary,
                               .calls = calls};
  std::string buffer;  // the memory of one message, left to the next
  std::size_t done = 0;
  for (const MessageInput& message : messages) {
    // `fired` is captured by reference, so the events of all messages add up in one counter.
    const MessageReport message_report = preview_message(
        message, context, buffer, [&fired](std::span<const RuleEvent> events) { fired.add(events); });
    any_processed = any_processed || message_report.status != MessageStatus::Failed;
    report_message(message_report, request, report);
    // Raised before the call, so three messages report 1, 2 and 3 of 3; a failed message counts as
    // done.
    if (request.on_progress) request.on_progress(++done, messages.size());
  }
  // If every message failed, no rule had a chance to fire, and listing them all as unfired would
  // mislead; both lists stay empty.
  if (any_processed) {
    report.rule_counts = fired.counts();
    report.unfired_rules = fired.unfired();
  }
  return report;
}

ExitStatus preview_exit_status(const PreviewReport& report) {
  // Tested first: on this path every message is reported as failed, which would otherwise give
  // Warnings.
  if (report.internal_error) return ExitStatus::CannotRun;
  // Findings that are mere notes do not raise the status. report.notes is not consulted at all, so
  // a dry-run remark alone still ends in NothingToReport.
  const bool config_warned = check::heaviest_kind(report.config_findings) != FindingKind::Note;
  const bool message_warned = report.totals.failed > 0 || report.totals.warned > 0;
  if (config_warned || message_warned || !report.run_failures.empty()) {
    return ExitStatus::Warnings;
  }
  return ExitStatus::NothingToReport;
}

}  // namespace qf::preview
