// The command-line parser of quillon-filter-preview: words read against a
// table of options, each a flag or an option with a value. Pure functions
// over text; safe to call from any thread.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::tool {

// One option as --help lists it and the parser reads it.
struct OptionSpec {
  std::string_view name;        // "--since"
  std::string_view value_name;  // "TIME"; empty for a flag
  // What --help says after the name: lines joined by '\n', each after the
  // first indented by the help's option column when shown.
  std::string_view help;
  // An option of the same command that cannot be given with this one.
  std::string_view excludes = {};
};

// What a command line said: each option in the order given, with its
// value (empty for a flag), and the operands.
struct ParsedCommandLine {
  std::vector<std::pair<std::string_view, std::string>> options;  // names from the table
  std::vector<std::string> operands;

  // True when option `name` was given at least once.
  bool has(std::string_view name) const;
  // Returns the value of the last `name` given, or nothing. The view stays
  // valid as long as this line is not changed.
  std::optional<std::string_view> value(std::string_view name) const;
};

// Reads `words` (the command line without the program's name) against
// `options`. A word is an operand when it does not start with '-', is "-"
// itself, or comes after "--". An option with a value takes it as
// "--name=VALUE" or from the next word, whatever that word is; a flag
// takes none. Returns the parsed line, or the message for an unknown
// option ("unknown option --x"), a value missing ("--since needs a TIME")
// or a value given to a flag ("--json takes no value").
[[nodiscard]] std::expected<ParsedCommandLine, std::string> parse_command_line(
    std::span<const std::string_view> words, std::span<const OptionSpec> options);

// Returns the lines --help shows for `options`: each as "  NAME VALUE" with
// its help starting at column `column` + 2 (after two blanks at least),
// and the help's later lines indented to that column.
std::string render_options(std::span<const OptionSpec> options, std::size_t column);

}  // namespace qf::tool
