// The front door of quillon-filter-preview: the table of its commands (a
// preview, --check, --log), each with its one-line summary, its options,
// its help and the function that runs it, and the one run of a command
// line through that table. The help, the usage lines and the dispatch all
// walk the table.
//
// Runs on one thread; writes only through the streams of its context.
#pragma once

#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "src/preview/exit_status.h"
#include "src/tool/command_line.h"

namespace qf::tool {

using preview::ExitStatus;

inline constexpr std::string_view kProgram = "quillon-filter-preview";

// What a command may use of the world around it, so that a test can run
// the tool in the same process.
struct ToolContext {
  std::filesystem::path program_dir;  // where this program lies
  std::time_t now = 0;                // the time durations count back from
  bool stdout_terminal = false;
  bool stderr_terminal = false;
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error, flushed at once
};

// How a command ended: an exit status, or wrong usage with its message.
using CommandResult = std::expected<ExitStatus, std::string>;

struct ToolCommand {
  std::string_view name;      // "preview", "check", "log"
  std::string_view selector;  // the option that chooses it; empty for the default
  std::string_view summary;   // one line, for --help
  // The usage line after the program's name; a '\n' starts a line that is
  // indented under the first.
  std::string_view synopsis;
  // Its options besides --help and --version, the selector among them;
  // two that exclude each other are refused before `run` is called.
  std::span<const OptionSpec> options;
  // The help's text after the usage lines and before the options, and the
  // text after them (the exit status). The default command's make the
  // general help, which also covers every command without a description
  // of its own; a command with one has its own help (--log --help).
  std::string (*description)() = nullptr;
  std::string_view closing;
  std::size_t option_column = 15;  // where the options' help starts, less 2
  CommandResult (*run)(const ParsedCommandLine& line, ToolContext& context) = nullptr;
};

// The commands, the default one (a preview) first.
std::span<const ToolCommand> tool_commands();

// Runs the command that `words` (the command line without the program's
// name) choose, with the options and operands they give, and returns the
// exit status. Wrong usage is written to the context's standard error with
// the command's usage lines (status 2); --help and --version are answered
// on standard output.
ExitStatus run_tool(std::span<const std::string_view> words, ToolContext& context);

}  // namespace qf::tool
