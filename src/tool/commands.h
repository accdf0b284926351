// The parts of each command that the table in tool.cc names: its options
// and the function that runs it, one file each (preview_command.cc,
// check_command.cc, log_command.cc). Each run function reads the parsed
// line into its module's request, runs it and writes the report.
#pragma once

#include <span>
#include <string>

#include "src/tool/command_line.h"
#include "src/tool/tool.h"

namespace qf::tool {

// --helper PATH, which a preview and --check both take.
inline constexpr OptionSpec kHelperOption = {
    "--helper", "PATH",
    "the installed quillon-filter the preview is for; it\n"
    "is only checked, never run (default: the one beside\n"
    "this program, else the first on PATH)"};

// A preview: CONFIG MESSAGE_OR_FOLDER...
extern const std::span<const OptionSpec> kPreviewOptions;
std::string preview_description();
extern const std::string_view kPreviewClosing;
CommandResult run_preview_tool(const ParsedCommandLine& line, ToolContext& context);

// --check CONFIG
extern const std::span<const OptionSpec> kCheckOptions;
CommandResult run_check_tool(const ParsedCommandLine& line, ToolContext& context);

// --log LOGFILE...
extern const std::span<const OptionSpec> kLogOptions;
std::string log_description();
extern const std::string_view kLogClosing;
CommandResult run_log_tool(const ParsedCommandLine& line, ToolContext& context);

}  // namespace qf::tool
