// A preview: each message rewritten in memory with the helper's own code,
// and the report of what changed.
#include <optional>
#include <string>
#include <utility>

#include "shared/src/text/text.h"
#include "src/preview/preview.h"
#include "src/preview/progress_line.h"
#include "src/preview/report_json.h"
#include "src/preview/report_text.h"
#include "src/tool/commands.h"

namespace qf::tool {
namespace {

// The help lists the rows in this order. That --summary and --full exclude each other is written
// on the --summary row alone.
constexpr OptionSpec kOptions[] = {
    kHelperOption,
    {"--summary", "", "only the summary, however few the messages", "--full"},
    {"--full", "", "each message, however many"},
    {"--json", "",
     "the report as one JSON object (schema_version 1,\n"
     "see quillon-filter-preview(1)), each message as it\n"
     "is done"},
};

}  // namespace

const std::span<const OptionSpec> kPreviewOptions = kOptions;

// "{limit}" in the text stands for kFullReportLimit.
std::string preview_description() {
  std::string text =
      "Shows what quillon-filter does to your messages with the configuration\n"
      "file CONFIG, before you set modify_files=true. Each message is read and\n"
      "rewritten in memory by the helper's own code, with modify_files=true\n"
      "and every other setting as configured; the helper is not run, and\n"
      "nothing is written anywhere. A folder stands for every regular file\n"
      "directly inside it, in name order.\n"
      "\n"
      "For each message it prints the changed header lines as a unified diff\n"
      "of the header block, the line the helper logs at log_level=4 for each\n"
      "rule that fired, warnings where a change breaks a DKIM signature, a\n"
      "hostname_map pair hits only part of a longer host name or lines\n"
      "without a colon would be rewritten as headers (no blank line before\n"
      "the body?), and a summary line. At the end come the rules that fired\n"
      "in no message and the totals. For more than {limit} messages only the\n"
      "summary is shown: the totals, then each kind of warning once with the\n"
      "number of messages it concerns and a few of them by name, most\n"
      "messages first, then why messages were not processed, and the rules\n"
      "that fired in no message. On a terminal a progress line shows on\n"
      "standard error while a run takes longer than a second.\n";
  // 7 is the length of "{limit}", and only its first occurrence is replaced. The text must keep
  // the placeholder: without it find returns npos and replace throws std::out_of_range.
  text.replace(text.find("{limit}"), 7, std::to_string(preview::kFullReportLimit));
  return text;
}

const std::string_view kPreviewClosing =
    "Exit status: the same for a preview and --check: 0 when there is\n"
    "nothing to report; 1 for warnings: about CONFIG (the helper does not\n"
    "read it, or a line check warns), about a message, a message that could\n"
    "not be read or processed, or no helper found; 2 when it cannot run:\n"
    "wrong usage, a CONFIG that cannot be read or is not UTF-8 text, or an\n"
    "internal error.\n";

CommandResult run_preview_tool(const ParsedCommandLine& line, ToolContext& context) {
  // Together these two checks leave at least two operands, which front() and begin() + 1 below
  // rely on.
  if (line.operands.empty()) return std::unexpected("no CONFIG and no message given");
  if (line.operands.size() == 1) return std::unexpected("no message or folder given");

  preview::PreviewRequest request;
  request.config = line.operands.front();
  request.inputs.assign(line.operands.begin() + 1, line.operands.end());
  if (const auto helper = line.value("--helper")) request.helper = *helper;
  request.program_dir = context.program_dir;
  // With neither option the form stays as PreviewRequest sets it, which leaves the choice to the
  // run.
  if (line.has("--summary")) request.form = preview::ReportForm::Summary;
  if (line.has("--full")) request.form = preview::ReportForm::Full;
  // This lives outside the block below because the message callback and the end of the run use it
  // too. The callbacks hold it and the other locals by reference, so they must not be called after
  // this function returns.
  std::optional<preview::ProgressLine> progress;
  // When standard error is not a terminal, `progress` stays empty and no progress callback is set,
  // so a redirected stream gets no progress line.
  if (context.stderr_terminal) {
    progress.emplace([&context](std::string_view text) { context.err(text); });
    request.on_progress = [&progress](std::size_t done, std::size_t total) {
      progress->update(done, total);
    };
  }
  // Each message is written as soon as it is done, so that the memory of
  // a run is that of its largest message.
  const bool json = line.has("--json");
  // Set by on_start, then read for each message and again after the run, so on_start has to come
  // before the first message.
  bool summary = false;
  // True until one message has been written as JSON; json_message is told which one is the first.
  bool first = true;
  request.on_start = [&](const preview::PreviewReport& head) {
    summary = head.summary;
    context.out(json ? preview::json_head(head, line.operands.front())
                     : preview::render_head(head));
  };
  request.on_message = [&](const preview::MessageReport& message) {
    // This comes before the choice of format, so a summary leaves out the single messages in JSON
    // as well.
    if (summary) return;
    if (progress) progress->finish();  // the line is drawn again by the next update
    // std::exchange hands over the old value and stores false, so the first call passes true and
    // later ones false. The text form never touches `first`.
    context.out(json ? preview::json_message(message, std::exchange(first, false))
                     : preview::render_message_report(message, context.stdout_terminal) + "\n");
  };

  auto report = preview::run_preview(request);
  // Ends the progress line before anything else is written, and ahead of the error check so that a
  // failed run ends it too.
  if (progress) progress->finish();
  if (!report) return std::unexpected(report.error().message);
  if (json) {
    context.out(preview::json_tail(*report));
  } else {
    // The summary form has shown no single message, so it closes with render_summary; otherwise
    // the messages are already out and the totals are enough.
    context.out(summary ? preview::render_summary(*report) : preview::render_totals(*report));
  }
  // These go to standard error after the report is complete, so they do not break into the JSON
  // object on standard output. The text is escaped for a terminal first.
  for (const std::string& failure : report->run_failures) {
    context.err(std::string(kProgram) + ": " + escaped_text(failure, EscapeFor::Terminal) + "\n");
  }
  if (report->internal_error) {
    context.err(std::string(kProgram) + ": " + *report->internal_error + "\n");
  }
  return preview::preview_exit_status(*report);
}

}  // namespace qf::tool
