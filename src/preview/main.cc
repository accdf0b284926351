// quillon-filter-preview: shows what quillon-filter would do to an
// administrator's own messages under a configuration file, by rewriting
// them in memory with the helper's own code; nothing is written. Reads the
// command line, runs the preview and prints its report.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/config/config_file.h"
#include "shared/src/fileio/file_io.h"
#include "src/check/finding.h"
#include "src/check/log_rotation.h"
#include "src/check/run_check.h"
#include "src/logread/log_command.h"
#include "src/preview/preview.h"
#include "src/preview/progress_line.h"

namespace {

// Control passes through main in a fixed order: the standard descriptors are opened first, then
// the log command is offered the raw arguments, and only when it declines does parse_command_line
// sort them into a CommandLine that leads to help, version, a check or a preview. Each branch ends
// in an ExitStatus that becomes the process's exit code. Reports go to standard output, while
// usage errors, progress and run failures go to standard error, so a redirected report stays free
// of them.
constexpr std::string_view kProgram = "quillon-filter-preview";
using qf::preview::ExitStatus;

// A scoped enum does not convert to int by itself, so main's results pass through here; the
// numbers are those ExitStatus gives its enumerators.
int status_of(ExitStatus status) { return static_cast<int>(status); }

constexpr std::string_view kUsage =
    "Usage: quillon-filter-preview [--helper PATH] [--summary|--full] CONFIG "
    "MESSAGE_OR_FOLDER...\n"
    "       quillon-filter-preview --check [--helper PATH] [--user NAME]\n"
    "                              [--logrotate-dir DIR] [--sysctl-dir DIR] CONFIG\n";

// The help after the usage lines; "{limit}" stands for kFullReportLimit.
constexpr std::string_view kHelp =
    "\n"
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
    "standard error while a run takes longer than a second.\n"
    "\n"
    "Options:\n"
    "  --helper PATH  the installed quillon-filter the preview is for; it\n"
    "                 is only checked, never run (default: the one beside\n"
    "                 this program, else the first on PATH)\n"
    "  --summary      only the summary, however few the messages\n"
    "  --full         each message, however many\n"
    "  --check        only check CONFIG: lines the helper reads otherwise\n"
    "                 than they seem to say, which configuration file the\n"
    "                 helper really reads, and whether its user can read\n"
    "                 it and write the log (the same line checks come\n"
    "                 first in every preview)\n"
    "  --user NAME    with --check: the user the mail server runs the\n"
    "                 helper as (default: the user of a running helper,\n"
    "                 else the owner of the log's folder, else of the\n"
    "                 helper's folder, when that is not root; run as\n"
    "                 root with none of them, a warning)\n"
    "  --logrotate-dir DIR  with --check: the folder of logrotate's rules,\n"
    "                 checked for one that rotates the helper's log without\n"
    "                 copytruncate (default: /etc/logrotate.d)\n"
    "  --sysctl-dir DIR  with --check: where the kernel's fs.* settings are\n"
    "                 read, to warn a helper run as root of link protections\n"
    "                 turned off (default: /proc/sys/fs)\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: the same for a preview and --check: 0 when there is\n"
    "nothing to report; 1 for warnings: about CONFIG (the helper does not\n"
    "read it, or a line check warns), about a message, a message that could\n"
    "not be read or processed, or no helper found; 2 when it cannot run:\n"
    "wrong usage, a CONFIG that cannot be read or is not UTF-8 text, or an\n"
    "internal error.\n";

// An unset optional means the option was not given. parse_command_line needs that to refuse
// options that do not go together, and main to fill in the default folders.
struct CommandLine {
  bool help = false;
  bool version = false;
  bool check = false;
  // Automatic also stands for "neither --summary nor --full was given"; the checks for conflicting
  // options rely on it.
  qf::preview::ReportForm form = qf::preview::ReportForm::Automatic;
  std::optional<std::filesystem::path> helper;
  std::optional<std::string> user;
  std::optional<std::filesystem::path> logrotate_dir;
  std::optional<std::filesystem::path> sysctl_dir;
  // CONFIG comes first, then the messages and folders in the order given.
  std::vector<std::string> operands;
};

// Collects the words in one pass and checks how they combine only afterwards, so the order of
// options does not matter: "--user bob --check a.conf" is accepted just like "--check --user bob
// a.conf". An error is returned as bare text, to which usage_error adds the program's name and the
// usage lines.
std::expected<CommandLine, std::string> parse_command_line(int argc, char** argv) {
  CommandLine line;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    // A lone "-" is an operand, and so is every word after "--": "-- -x.eml" gives the operand
    // "-x.eml". Operands may also stand between options.
    if (options_done || word == "-" || !word.starts_with('-')) {
      line.operands.emplace_back(word);
    } else if (word == "--") {
      options_done = true;
    } else if (word == "--help") {
      line.help = true;
    } else if (word == "--version") {
      line.version = true;
    } else if (word == "--helper") {
      // Must come before the ++i below: argv[argc] is a null pointer, from which no path can be
      // made. The next word is taken as the value whatever it looks like, so "--helper --check"
      // names a helper called "--check".
      if (i + 1 == argc) return std::unexpected("--helper needs a PATH");
      line.helper = argv[++i];
    } else if (word.starts_with("--helper=")) {
      // 9 is the length of "--helper=", so "--helper=/opt/qf" gives "/opt/qf". With nothing after
      // the sign the path is empty but still counts as given.
      line.helper = std::string(word.substr(9));
    } else if (word == "--summary" || word == "--full") {
      const auto form =
          word == "--full" ? qf::preview::ReportForm::Full : qf::preview::ReportForm::Summary;
      // Repeating the same option is accepted; only the two different ones together are refused,
      // in either order.
      if (line.form != qf::preview::ReportForm::Automatic && line.form != form) {
        return std::unexpected("--summary and --full exclude each other");
      }
      line.form = form;
    } else if (word == "--check") {
      line.check = true;
    } else if (word == "--user") {
      if (i + 1 == argc) return std::unexpected("--user needs a NAME");
      line.user = argv[++i];
    } else if (word.starts_with("--user=")) {
      // 7 is the length of "--user=".
      line.user = std::string(word.substr(7));
    } else if (word == "--logrotate-dir") {
      // The two folder options take their value only as a separate word; "--logrotate-dir=/x" ends
      // up as an unknown option.
      if (i + 1 == argc) return std::unexpected("--logrotate-dir needs a DIR");
      line.logrotate_dir = argv[++i];
    } else if (word == "--sysctl-dir") {
      if (i + 1 == argc) return std::unexpected("--sysctl-dir needs a DIR");
      line.sysctl_dir = argv[++i];
    } else {
      return std::unexpected("unknown option " + std::string(word));
    }
  }
  // Returns before the checks below, so "--help" needs no operands and may stand beside "--user".
  // An unknown option or a missing value anywhere on the line has still failed in the loop by
  // then.
  if (line.help || line.version) return line;
  if (line.user && !line.check) return std::unexpected("--user goes with --check");
  if (line.logrotate_dir && !line.check) {
    return std::unexpected("--logrotate-dir goes with --check");
  }
  if (line.sysctl_dir && !line.check) return std::unexpected("--sysctl-dir goes with --check");
  if (line.check) {
    if (line.form != qf::preview::ReportForm::Automatic) {
      return std::unexpected("--summary and --full go with a preview, not --check");
    }
    if (line.operands.size() != 1) return std::unexpected("--check takes one CONFIG");
    return line;
  }
  // Past these two checks a preview has at least two operands, and a check exactly one; main takes
  // the first and the rest without looking again.
  if (line.operands.empty()) return std::unexpected("no CONFIG and no message given");
  if (line.operands.size() == 1) return std::unexpected("no message or folder given");
  return line;
}

// Writes by length, since a string_view need not end in a NUL byte.
void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// Returns the exit code so that main can print and leave in one statement. It serves errors from
// the check and the preview as well as those of the parser.
int usage_error(std::string_view message) {
  write_out(stderr, std::string(kProgram) + ": " + std::string(message) + "\n");
  write_out(stderr, kUsage);
  write_out(stderr, "Try 'quillon-filter-preview --help' for more.\n");
  return status_of(ExitStatus::CannotRun);
}

}  // namespace

int main(int argc, char** argv) {
  // A message opened while 1 or 2 is closed would take that descriptor,
  // and the report written there would be lost.
  qf::open_missing_standard_descriptors();

  // The views point into argv, which lasts as long as the process. This runs ahead of
  // parse_command_line, which has no notion of the log command and would judge its words by the
  // preview's rules.
  if (const std::vector<std::string_view> arguments(argv + 1, argv + argc);
      qf::logread::wants_log_command(arguments)) {
    const qf::logread::LogCommandOutput log =
        qf::logread::run_log_command(arguments, std::time(nullptr));
    write_out(stdout, log.out);
    write_out(stderr, log.err);
    std::fflush(stdout);
    // With no default label, compilers can warn when a new verdict is not handled; CannotRun
    // leaves the switch for the return below it.
    switch (log.verdict) {
      case qf::logread::LogVerdict::NoFailures: return status_of(ExitStatus::NothingToReport);
      case qf::logread::LogVerdict::FailuresInSpan: return status_of(ExitStatus::Warnings);
      case qf::logread::LogVerdict::CannotRun: break;
    }
    return status_of(ExitStatus::CannotRun);
  }

  auto command_line = parse_command_line(argc, argv);
  if (!command_line) return usage_error(command_line.error());
  if (command_line->help) {
    write_out(stdout, kUsage);
    write_out(stdout, qf::logread::kLogUsage);
    std::string help(kHelp);
    // 7 is the length of "{limit}". Only the first occurrence is replaced, and the text must hold
    // one: otherwise find gives npos and replace throws std::out_of_range.
    help.replace(help.find("{limit}"), 7, std::to_string(qf::preview::kFullReportLimit));
    write_out(stdout, help);
    return status_of(ExitStatus::NothingToReport);
  }
  if (command_line->version) {
    write_out(stdout, std::string(kProgram) + " " + QF_VERSION + "\n");
    return status_of(ExitStatus::NothingToReport);
  }

  if (command_line->check) {
    // The two folders get their defaults here, whereas the helper and the user are passed on as
    // optionals, so that run_check can tell when they were not given.
    const qf::check::CheckOutcome outcome = qf::check::run_check(
        {command_line->operands.front(), command_line->helper, qf::find_program_dir(),
         command_line->user,
         command_line->logrotate_dir.value_or(qf::check::kLogrotateFolder),
         command_line->sysctl_dir.value_or(qf::check::kSysctlFolder)});
    // Tested before the report is printed, so a usage error leaves standard output empty.
    if (outcome.usage_error) return usage_error(*outcome.usage_error);
    write_out(stdout, outcome.report);
    std::fflush(stdout);
    switch (qf::check::heaviest_kind(outcome.findings)) {
      case qf::check::FindingKind::Note: return status_of(ExitStatus::NothingToReport);
      case qf::check::FindingKind::Warning: return status_of(ExitStatus::Warnings);
      case qf::check::FindingKind::CannotRun: break;
    }
    return status_of(ExitStatus::CannotRun);
  }

  qf::preview::PreviewRequest request;
  request.config = command_line->operands.front();
  // The parser has ensured a second operand, so this range is never empty.
  request.inputs.assign(command_line->operands.begin() + 1, command_line->operands.end());
  request.helper = command_line->helper;
  request.program_dir = qf::find_program_dir();
  request.form = command_line->form;
  // Declared outside the if below because the callback stored in the request refers to it and is
  // used during run_preview.
  std::optional<qf::preview::ProgressLine> progress;
  if (::isatty(STDERR_FILENO) == 1) {
    progress.emplace([](std::string_view text) {
      write_out(stderr, text);
      std::fflush(stderr);
    });
    // Set only once progress holds a value, so the callback never reaches into an empty optional.
    request.on_progress = [&progress](std::size_t done, std::size_t total) {
      progress->update(done, total);
    };
  }

  auto report = qf::preview::run_preview(request);
  // Comes before the error or the report is printed, since either may go to the same terminal as
  // the progress line.
  if (progress) progress->finish();
  if (!report) return usage_error(report.error().message);

  if (!report->config_findings.empty()) {
    write_out(stdout, qf::check::render_findings(report->config_findings) + "\n");
  }
  for (const std::string& note : report->notes) write_out(stdout, note + "\n\n");
  if (report->summary) {
    // The note explains a choice the user did not make; with --summary the short form was asked
    // for, so it is left out.
    if (request.form == qf::preview::ReportForm::Automatic) {
      write_out(stdout, "note: " + std::to_string(report->messages.size()) +
                            " messages, so only the summary is shown; --full shows each "
                            "message\n\n");
    }
    write_out(stdout, qf::preview::render_summary(*report));
  } else {
    // Asked of standard output, not of standard error as for progress: a report piped to a file is
    // rendered without colour even while progress shows on the terminal.
    const bool colour = ::isatty(STDOUT_FILENO) == 1;
    for (const qf::preview::MessageReport& message : report->messages) {
      write_out(stdout, qf::preview::render_message_report(message, colour) + "\n");
    }
    write_out(stdout, qf::preview::render_totals(*report));
  }
  // Neither these failures nor an internal error ends the run early: what was gathered has been
  // printed above, and preview_exit_status alone settles the exit code from the whole report.
  for (const std::string& failure : report->run_failures) {
    write_out(stderr, std::string(kProgram) + ": " + failure + "\n");
  }
  if (report->internal_error) {
    write_out(stderr, std::string(kProgram) + ": " + *report->internal_error + "\n");
  }
  std::fflush(stdout);
  return status_of(qf::preview::preview_exit_status(*report));
}
