// --log: the helper's log files read back, and the span's counts.
#include <ctime>
#include <expected>
#include <string>

#include "src/logread/log_command.h"
#include "src/logread/log_report.h"
#include "src/tool/commands.h"

namespace qf::tool {
namespace {

// To add an option: a row here, a field in logread::LogRequest, and its
// reading in log_request below; the help and the parser follow the row.
constexpr OptionSpec kOptions[] = {
    {"--log", "", "read the helper's log files"},
    {"--since", "TIME",
     "only lines from TIME on: YYYY-MM-DD[ HH:MM[:SS]] in\n"
     "local time, or a duration back from now (24h, 7d)"},
    {"--gap", "DURATION",
     "report times without a line longer than this\n"
     "(default 1h; s, m, h, d)"},
    {"--max-age", "DURATION",
     "warn (critical) when the span's last line is older\n"
     "than this (s, m, h, d)"},
    {"--json", "", "the same report as one JSON object", "--nagios"},
    {"--nagios", "",
     "only a status line for a Nagios-style check; the\n"
     "exit status is then 0 OK, 1 WARNING, 2 CRITICAL,\n"
     "3 UNKNOWN"},
    {"--prometheus", "FILE",
     "also write the counts to FILE in the Prometheus\n"
     "text format, for node_exporter's textfile collector\n"
     "(replaced whole, through a new file in its folder)"},
};

// The exit status of each state of --nagios.
ExitStatus nagios_status(logread::CheckState state) {
  // These statuses are the ones the --nagios help row promises, so the two must change together.
  // Unknown leaves the switch and shares the return below it.
  switch (state) {
    case logread::CheckState::Ok: return ExitStatus::NothingToReport;
    case logread::CheckState::Warning: return ExitStatus::Warnings;
    case logread::CheckState::Critical: return ExitStatus::CheckCritical;
    case logread::CheckState::Unknown: break;
  }
  return ExitStatus::CheckUnknown;
}

// Reads the options of --log into a request; the message for one that
// cannot be used.
std::expected<logread::LogRequest, std::string> log_request(const ParsedCommandLine& line,
                                                            std::time_t now) {
  // Options not given leave the request's own starting values in place. The checks run in a fixed
  // order and the first failure is returned, so a command line with several mistakes names only
  // one.
  logread::LogRequest request;
  if (const auto since = line.value("--since")) {
    // A duration such as 24h is counted back from the same `now` that is stored in the request
    // below, so the start of the span and the rest of the report rest on one moment.
    request.since = logread::parse_since(*since, now);
    if (!request.since) return std::unexpected("--since takes YYYY-MM-DD[ HH:MM[:SS]] or 24h");
  }
  if (const auto gap = line.value("--gap")) {
    const auto seconds = logread::parse_duration(*gap);
    if (!seconds) return std::unexpected("--gap takes a duration such as 90m or 2h");
    // The result is unwrapped only after the check above; 90m becomes 5400 seconds.
    request.gap_seconds = *seconds;
  }
  if (const auto age = line.value("--max-age")) {
    request.max_age_seconds = logread::parse_duration(*age);
    // An empty max_age_seconds also stands for no limit asked for. It is an error only here, where
    // the option was given, so text that cannot be read must not pass on as "no limit".
    if (!request.max_age_seconds) {
      return std::unexpected("--max-age takes a duration such as 90m or 2h");
    }
  }
  // --nagios is looked at after --json, so it would win if both got this far; the table's excludes
  // entry marks the pair as not to be combined.
  if (line.has("--json")) request.form = logread::LogReportForm::Json;
  if (line.has("--nagios")) request.form = logread::LogReportForm::Nagios;
  if (const auto file = line.value("--prometheus")) {
    // The parser accepts "--prometheus=" and hands over an empty value, so the empty name has to
    // be refused here.
    if (file->empty()) return std::unexpected("--prometheus needs a FILE");
    request.prometheus_file = std::string(*file);
  }
  request.files = line.operands;
  request.now = now;
  // The files are checked after the options, so a bad --gap is reported even when no LOGFILE was
  // given either.
  if (request.files.empty()) return std::unexpected("--log needs a LOGFILE");
  // Exactly kMaxLogFiles files are still accepted; one more is refused.
  if (request.files.size() > logread::kMaxLogFiles) {
    return std::unexpected("--log reads at most " + std::to_string(logread::kMaxLogFiles) +
                           " files");
  }
  return request;
}

}  // namespace

const std::span<const OptionSpec> kLogOptions = kOptions;

std::string log_description() {
  return "Reads quillon-filter's log: the current file, rotated ones and those\n"
         "compressed with gzip, in any order (they are read oldest first). Prints\n"
         "for the span the commands received, the messages rewritten, unchanged,\n"
         "in dry run, skipped and failed, the header modifications, the rules by\n"
         "kind and the busiest rules and host-name pairs (logged only with\n"
         "log_level=4), the failure lines grouped by kind and reason with a few\n"
         "examples, each start-up with its version, the gaps in which no line\n"
         "was written, and the warnings a monitoring check should raise. A file\n"
         "named that is not a regular file or cannot be read is passed over with\n"
         "a warning; the report covers the rest.\n";
}

// The statuses listed here are produced by run_log_tool and nagios_status, so a change to either
// mapping needs a change to this text.
const std::string_view kLogClosing =
    "Warnings: no entries in the span or a last line older than --max-age\n"
    "(both critical), a run that ended without an exit line, failure lines\n"
    "(ERROR), a file passed over or read only in part.\n"
    "\n"
    "Exit status: 0 without a warning, 1 with one, 2 for wrong usage or a\n"
    "--prometheus FILE that cannot be written; with --nagios, the state.\n";

CommandResult run_log_tool(const ParsedCommandLine& line, ToolContext& context) {
  auto request = log_request(line, context.now);
  if (!request) {
    // The line itself was parsed, so --nagios can be looked up although the request failed.
    // Without it the message goes back to the caller; with it the status line goes to `out` for
    // the monitoring system, the plain message to `err`, and the result is CheckUnknown instead of
    // a usage error.
    if (!line.has("--nagios")) return std::unexpected(request.error());
    // A check that cannot run says so in its own words, as UNKNOWN.
    context.out(logread::render_log_nagios_unknown(request.error()));
    context.err(std::string(kProgram) + ": " + request.error() + "\n");
    return ExitStatus::CheckUnknown;
  }
  // Nothing before this point reads a log: log_request only turns words into values. The output
  // comes back as text for each stream and is written here.
  const logread::LogCommandOutput output = logread::run_log_command(*request);
  context.out(output.out);
  context.err(output.err);
  // A check state, when there is one, settles the exit status and the verdict is not looked at.
  // This must stay ahead of the switch, or a Critical state would end as one of the verdict's
  // statuses.
  if (output.check_state) return nagios_status(*output.check_state);
  switch (output.verdict) {
    case logread::LogVerdict::Clean: return ExitStatus::NothingToReport;
    case logread::LogVerdict::Warnings: return ExitStatus::Warnings;
    case logread::LogVerdict::CannotRun: break;
  }
  return ExitStatus::CannotRun;
}

}  // namespace qf::tool
