// --log: the helper's log files read back, and the span's counts.
#include <string>

#include "src/logread/log_command.h"
#include "src/tool/commands.h"

namespace qf::tool {
namespace {

// To add an option: a row here, a field in logread::LogRequest, and its
// reading in run_log_tool below; the help and the parser follow the row.
constexpr OptionSpec kOptions[] = {
    {"--log", "", "read the helper's log files"},
    {"--since", "TIME",
     "only lines from TIME on: YYYY-MM-DD[ HH:MM[:SS]] in\n"
     "local time, or a duration back from now (24h, 7d)"},
    {"--gap", "DURATION",
     "report times without a line longer than this\n"
     "(default 1h; s, m, h, d)"},
    {"--json", "", "the same report as one JSON object"},
};

}  // namespace

const std::span<const OptionSpec> kLogOptions = kOptions;

std::string log_description() {
  return "Reads quillon-filter's log: the current file, rotated ones and those\n"
         "compressed with gzip, in any order (they are read oldest first). Prints\n"
         "for the span the commands received, the messages rewritten, unchanged,\n"
         "in dry run, skipped and failed, the header modifications, the busiest\n"
         "rules and host-name pairs (logged only with log_level=4), every failure\n"
         "line grouped by kind and reason, each start-up with its version, and\n"
         "the gaps in which no line was written.\n";
}

const std::string_view kLogClosing =
    "Exit status: 0 when the span holds no failure, 1 when it holds one\n"
    "(an ERROR line), 2 for wrong usage or a file that cannot be read.\n";

CommandResult run_log_tool(const ParsedCommandLine& line, ToolContext& context) {
  logread::LogRequest request;
  if (const auto since = line.value("--since")) {
    request.since = logread::parse_since(*since, context.now);
    if (!request.since) return std::unexpected("--since takes YYYY-MM-DD[ HH:MM[:SS]] or 24h");
  }
  if (const auto gap = line.value("--gap")) {
    const auto seconds = logread::parse_duration(*gap);
    if (!seconds) return std::unexpected("--gap takes a duration such as 90m or 2h");
    request.gap_seconds = *seconds;
  }
  request.json = line.has("--json");
  request.files = line.operands;
  if (request.files.empty()) return std::unexpected("--log needs a LOGFILE");

  const logread::LogCommandOutput output = logread::run_log_command(request);
  context.out(output.out);
  context.err(output.err);
  switch (output.verdict) {
    case logread::LogVerdict::NoFailures: return ExitStatus::NothingToReport;
    case logread::LogVerdict::FailuresInSpan: return ExitStatus::Warnings;
    case logread::LogVerdict::CannotRun: break;
  }
  return ExitStatus::CannotRun;
}

}  // namespace qf::tool
