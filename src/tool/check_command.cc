// --check: the configuration's lines, which file the helper reads, and
// the installation as the helper's user meets it.
#include "shared/src/config/config_file.h"
#include "src/check/finding.h"
#include "src/check/log_rotation.h"
#include "src/check/run_check.h"
#include "src/tool/commands.h"

namespace qf::tool {
namespace {

// The parser takes a row with an empty value name as a flag. --check is such a flag and CONFIG is
// an operand, so "--check=my.cfg" is refused with "--check takes no value".
constexpr OptionSpec kOptions[] = {
    {"--check", "",
     "only check CONFIG: lines the helper reads otherwise\n"
     "than they seem to say, which configuration file the\n"
     "helper really reads, and whether its user can read\n"
     "it and write the log (the same line checks come\n"
     "first in every preview)"},
    kHelperOption,
    {"--user", "NAME",
     "with --check: the user the mail server runs the\n"
     "helper as (default: the user of a running helper,\n"
     "else the owner of the log's folder, else of the\n"
     "helper's folder, when that is not root; run as\n"
     "root with none of them, a warning)"},
    {"--logrotate-dir", "DIR",
     "with --check: the folder of logrotate's rules,\n"
     "checked for one that rotates the helper's log without\n"
     "copytruncate (default: /etc/logrotate.d)"},
    {"--sysctl-dir", "DIR",
     "with --check: where the kernel's fs.* settings are\n"
     "read, to warn a helper run as root of link protections\n"
     "turned off (default: /proc/sys/fs)"},
};

}  // namespace

// The extern declaration in commands.h gives this const external linkage; without it the name
// would be local to this file. The span only points at kOptions, which has static storage.
const std::span<const OptionSpec> kCheckOptions = kOptions;

CommandResult run_check_tool(const ParsedCommandLine& line, ToolContext& context) {
  if (line.operands.size() != 1) return std::unexpected("--check takes one CONFIG");
  // The values go in by position, so their order must follow the fields of CheckRequest. Options
  // not given leave the values set here.
  check::CheckRequest request{line.operands.front(), std::nullopt, context.program_dir,
                              std::nullopt, check::kLogrotateFolder, check::kSysctlFolder};
  if (const auto helper = line.value("--helper")) request.helper = *helper;
  if (const auto user = line.value("--user")) request.user = std::string(*user);
  if (const auto folder = line.value("--logrotate-dir")) request.logrotate_folder = *folder;
  if (const auto folder = line.value("--sysctl-dir")) request.sysctl_folder = *folder;
  const check::CheckOutcome outcome = check::run_check(request);
  // A usage error goes back as the message alone, before any report is written.
  if (outcome.usage_error) return std::unexpected(*outcome.usage_error);
  context.out(outcome.report);
  // The heaviest finding alone decides the exit status: one warning among ten notes gives
  // Warnings. The switch has no default, so a compiler that warns about unhandled enumerators can
  // point here when a kind is added.
  switch (check::heaviest_kind(outcome.findings)) {
    case check::FindingKind::Note: return ExitStatus::NothingToReport;
    case check::FindingKind::Warning: return ExitStatus::Warnings;
    case check::FindingKind::CannotRun: break;
  }
  return ExitStatus::CannotRun;
}

}  // namespace qf::tool
