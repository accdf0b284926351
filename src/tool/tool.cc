/*
 * Turns one command line into one run of a command picked from a fixed table. The words are parsed
 * against the options of all commands together, the selector among them picks the row, and then
 * come --help, --version, misplaced options and options that exclude each other, in that order,
 * before the row's function is called. Wrong usage found at any of these steps, or returned by the
 * command itself, ends in the same error writer. Usage lines and help are built by walking the
 * same table, so a new row shows up in them without further code.
 */
#include "src/tool/tool.h"

#include <algorithm>
#include <vector>

#include "shared/src/text/text.h"
#include "src/tool/commands.h"

namespace qf::tool {
namespace {

// These belong to no row of the table: takes() accepts them for each command, and only the general
// help lists them, after the other options.
constexpr OptionSpec kCommonOptions[] = {
    {"--help", "", "show this help and exit"},
    {"--version", "", "show the version and exit"},
};

// Every option of every command once, the common ones last: what the
// parser reads before it knows which of them the command takes.
std::vector<OptionSpec> all_options() {
  std::vector<OptionSpec> options;
  // The first spec of a name wins. The parser sees only that one, so commands that share an option
  // must agree on whether it takes a value.
  auto add = [&options](std::span<const OptionSpec> more) {
    for (const OptionSpec& option : more) {
      const bool known = std::any_of(options.begin(), options.end(),
                                     [&](const OptionSpec& o) { return o.name == option.name; });
      if (!known) options.push_back(option);
    }
  };
  for (const ToolCommand& command : tool_commands()) add(command.options);
  add(kCommonOptions);
  return options;
}

bool takes(const ToolCommand& command, std::string_view option) {
  const auto named = [option](const OptionSpec& o) { return o.name == option; };
  return std::any_of(command.options.begin(), command.options.end(), named) ||
         std::any_of(std::begin(kCommonOptions), std::end(kCommonOptions), named);
}

bool has_own_help(const ToolCommand& command) {
  // Both conditions count: the preview has a description but no selector, and --check a selector
  // but no description, so both fall under the general help.
  return !command.selector.empty() && command.description != nullptr;
}

// How a message names the command: its selector, or "a preview".
std::string shown_as(const ToolCommand& command) {
  return command.selector.empty() ? "a " + std::string(command.name)
                                  : std::string(command.selector);
}

// "Usage: " and the synopses of the commands `shown` picks, later lines
// under the first.
template <typename Pick>
std::string usage_lines(Pick shown) {
  // The seven blanks are as wide as "Usage: ", so the program names stand under each other. With
  // the 22 letters of the name and one blank, continuation lines are indented by 30.
  const std::string lead = "       " + std::string(kProgram) + " ";
  std::string out;
  for (const ToolCommand& each : tool_commands()) {
    if (!shown(each)) continue;
    std::string_view synopsis = each.synopsis;
    bool first_line = true;
    while (!synopsis.empty()) {
      const std::size_t end = std::min(synopsis.find('\n'), synopsis.size());
      // Only the very first line gets "Usage: "; the first line of a later synopsis gets the
      // program's name, and a line after a '\n' just blanks.
      out += (out.empty() ? "Usage: " + std::string(kProgram) + " "
                          : first_line ? lead : std::string(lead.size(), ' ')) +
             std::string(synopsis.substr(0, end)) + "\n";
      // On the last line `end` is already the size, so the step is clamped; the view becomes empty
      // and the loop ends.
      synopsis.remove_prefix(std::min(end + 1, synopsis.size()));
      first_line = false;
    }
  }
  return out;
}

// The usage lines a wrong use of `command` is answered with: its own when
// it has its own help, else those of the commands the general help covers.
std::string usage_of(const ToolCommand& command) {
  if (has_own_help(command)) {
    // Compares addresses, so `command` must be the row of the table itself; a copy would match
    // nothing and give no usage lines.
    return usage_lines([&](const ToolCommand& each) { return &each == &command; });
  }
  return usage_lines([](const ToolCommand& each) { return !has_own_help(each); });
}

std::string help_text(const ToolCommand& command) {
  const std::span<const ToolCommand> commands = tool_commands();
  if (has_own_help(command)) {
    std::vector<OptionSpec> options;
    // The selector is left out, as whoever reads this help has already given it.
    std::copy_if(command.options.begin(), command.options.end(), std::back_inserter(options),
                 [&](const OptionSpec& o) { return o.name != command.selector; });
    return usage_of(command) + "\n" + command.description() + "\nOptions:\n" +
           render_options(options, command.option_column) + "\n" + std::string(command.closing);
  }
  // The default command lends the general help its description, option column and closing text,
  // which is why it must stand first in the table.
  const ToolCommand& main = commands.front();
  std::string out = usage_lines([](const ToolCommand&) { return true; }) + "\nCommands:\n";
  for (const ToolCommand& each : commands) {
    std::string head = "  " + std::string(each.name);
    if (!each.selector.empty()) head += " (" + std::string(each.selector) + ")";
    // Pads to column 20 but keeps at least two blanks: "  check (--check)" has 17 characters, so
    // it grows to 20, and a head of 25 would grow to 27.
    head.resize(std::max<std::size_t>(head.size() + 2, 20), ' ');
    out += head + std::string(each.summary) + "\n";
  }
  std::vector<OptionSpec> options;
  for (const ToolCommand& each : commands) {
    // Options of a command with its own help are left to that help; the general one still names
    // the command in its usage and its list.
    if (has_own_help(each)) continue;
    for (const OptionSpec& option : each.options) {
      if (std::none_of(options.begin(), options.end(),
                       [&](const OptionSpec& o) { return o.name == option.name; })) {
        options.push_back(option);
      }
    }
  }
  options.insert(options.end(), std::begin(kCommonOptions), std::end(kCommonOptions));
  return out + "\n" + main.description() + "\nOptions:\n" +
         render_options(options, main.option_column) + "\n" + std::string(main.closing);
}

ExitStatus usage_error(const ToolCommand& command, std::string_view message, ToolContext& context) {
  const std::string help_words =
      has_own_help(command) ? std::string(command.selector) + " --help" : "--help";
  // The message may quote a word of the command line or a file name.
  context.err(std::string(kProgram) + ": " + escaped_text(message, EscapeFor::Terminal) + "\n" +
              usage_of(command) +
              "Try '" + std::string(kProgram) + " " + help_words + "' for more.\n");
  return ExitStatus::CannotRun;
}

}  // namespace

std::span<const ToolCommand> tool_commands() {
  // Static, because the span and the row pointers from chosen_command() are used after this
  // returns. The default row comes first and is the one with an empty selector; chosen_command()
  // and help_text() rely on that place.
  static const ToolCommand kTools[] = {
      {.name = "preview",
       .selector = "",
       .summary = "what the helper does to these messages under CONFIG",
       .synopsis = "[--helper PATH] [--summary|--full] [--json] CONFIG MESSAGE_OR_FOLDER...",
       .options = kPreviewOptions,
       .description = preview_description,
       .closing = kPreviewClosing,
       .option_column = 15,
       .run = run_preview_tool},
      {.name = "check",
       .selector = "--check",
       .summary = "what the helper makes of CONFIG and whether its user can use it",
       .synopsis = "--check [--helper PATH] [--user NAME]\n[--logrotate-dir DIR] [--sysctl-dir DIR] CONFIG",
       .options = kCheckOptions,
       .run = run_check_tool},
      {.name = "log",
       .selector = "--log",
       .summary = "the counts of the helper's log files for a span",
       .synopsis = "--log [--since TIME] [--gap DURATION] [--max-age DURATION]\n"
                   "[--json | --nagios] [--prometheus FILE] LOGFILE...",
       .options = kLogOptions,
       .description = log_description,
       .closing = kLogClosing,
       .option_column = 20,
       .run = run_log_tool},
  };
  return kTools;
}

// The command whose selector is among `options`, else the default one;
// nothing when two are.
std::expected<const ToolCommand*, std::string> chosen_command(
    std::span<const std::string_view> selectors) {
  const std::span<const ToolCommand> commands = tool_commands();
  const ToolCommand* command = &commands.front();
  for (const std::string_view word : selectors) {
    for (const ToolCommand& each : commands) {
      // A selector given twice is no conflict: "--log --log" still chooses the log command.
      if (each.selector.empty() || word != each.selector || command == &each) continue;
      if (!command->selector.empty()) {
        return std::unexpected(std::string(command->selector) + " and " +
                               std::string(each.selector) + " exclude each other");
      }
      command = &each;
    }
  }
  return command;
}

ExitStatus run_tool(std::span<const std::string_view> words, ToolContext& context) {
  const std::span<const ToolCommand> commands = tool_commands();
  // Parsing with the options of all commands lets a misplaced one be answered with "goes with" its
  // command instead of as unknown.
  const std::vector<OptionSpec> options = all_options();
  auto line = parse_command_line(words, options);
  if (!line) {
    // The words as they stand (up to "--") tell whose usage to show.
    const auto end = std::find(words.begin(), words.end(), "--");
    // For "--log --frob" parsing fails, yet --log among the raw words still picks the log usage.
    // Two different selectors choose nothing, and the default's usage is shown.
    const auto command = chosen_command(std::span(words.begin(), end));
    return usage_error(command ? **command : commands.front(), line.error(), context);
  }
  std::vector<std::string_view> given;
  for (const auto& option : line->options) given.push_back(option.first);
  const auto chosen = chosen_command(given);
  if (!chosen) return usage_error(commands.front(), chosen.error(), context);
  const ToolCommand& command = **chosen;
  // Answered before the checks below, so --help works even next to an option the command does not
  // take.
  if (line->has("--help")) {
    context.out(help_text(command));
    return ExitStatus::NothingToReport;
  }
  if (line->has("--version")) {
    context.out(std::string(kProgram) + " " + QF_VERSION + "\n");
    return ExitStatus::NothingToReport;
  }
  for (const auto& option : line->options) {
    if (takes(command, option.first)) continue;
    // The parser was given only names from the table and the common ones, and takes() has let the
    // common ones pass, so a row is found. For an option several commands share, the first row is
    // named.
    const auto owner = std::find_if(commands.begin(), commands.end(),
                                    [&](const ToolCommand& each) { return takes(each, option.first); });
    std::string message = std::string(option.first) + " goes with " + shown_as(*owner);
    if (!command.selector.empty()) message += ", not " + std::string(command.selector);
    return usage_error(command, message, context);
  }
  for (const OptionSpec& option : command.options) {
    // It is enough that one of the two specs names the other: both are looked up on the line,
    // whatever their order there.
    if (!option.excludes.empty() && line->has(option.name) && line->has(option.excludes)) {
      return usage_error(command,
                         std::string(option.name) + " and " + std::string(option.excludes) +
                             " exclude each other",
                         context);
    }
  }
  const CommandResult result = command.run(*line, context);
  if (!result) return usage_error(command, result.error(), context);
  return *result;
}

}  // namespace qf::tool
