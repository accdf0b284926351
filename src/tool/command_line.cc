/*
 * Turns the words of a command line into options and operands by looking each option up in a
 * table, and prints the same table as help text. parse_command_line stops at the first mistake and
 * returns its message. What it stores keeps the order given, which has() and value() then search.
 * OptionSpec::excludes is not looked at here.
 */
#include "src/tool/command_line.h"

#include <algorithm>

namespace qf::tool {

bool ParsedCommandLine::has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(),
                     [name](const auto& option) { return option.first == name; });
}

// Searches from the back, so a repeated option yields its last value.
std::optional<std::string_view> ParsedCommandLine::value(std::string_view name) const {
  for (auto it = options.rbegin(); it != options.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

std::expected<ParsedCommandLine, std::string> parse_command_line(
    std::span<const std::string_view> words, std::span<const OptionSpec> options) {
  ParsedCommandLine line;
  bool options_done = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (options_done || word == "-" || !word.starts_with('-')) {
      line.operands.emplace_back(word);
      continue;
    }
    if (word == "--") {
      options_done = true;
      continue;
    }
    // For "--since=24h" equals is 7 and the name "--since". Without '=' it is npos, and substr
    // then takes the whole word.
    const std::size_t equals = word.starts_with("--") ? word.find('=') : std::string_view::npos;
    const std::string_view name = word.substr(0, equals);
    const auto known = std::find_if(options.begin(), options.end(),
                                   [name](const OptionSpec& option) { return option.name == name; });
    if (known == options.end()) return std::unexpected("unknown option " + std::string(word));
    if (known->value_name.empty()) {
      if (equals != std::string_view::npos) {
        return std::unexpected(std::string(name) + " takes no value");
      }
      // The name stored is the table's, not the word's, so the table must outlive the parsed line
      // while `words` need not.
      line.options.emplace_back(known->name, std::string());
    } else if (equals != std::string_view::npos) {
      line.options.emplace_back(known->name, std::string(word.substr(equals + 1)));
    } else if (i + 1 == words.size()) {
      return std::unexpected(std::string(name) + " needs a " + std::string(known->value_name));
    } else {
      // Moving i on keeps the value from being read again as a word of its own.
      line.options.emplace_back(known->name, std::string(words[++i]));
    }
  }
  return line;
}

std::string render_options(std::span<const OptionSpec> options, std::size_t column) {
  const std::string indent(column + 2, ' ');
  std::string out;
  for (const OptionSpec& option : options) {
    std::string head = "  " + std::string(option.name);
    if (!option.value_name.empty()) head += " " + std::string(option.value_name);
    // With column 15 the help starts after 17 characters: "  --since TIME" has 14 and gets 3
    // blanks. A head too long for that gets 2.
    head += std::string(head.size() + 2 <= indent.size() ? indent.size() - head.size() : 2, ' ');
    out += head;
    std::string_view help = option.help;
    // `first` lets an empty help still end its line.
    for (bool first = true; !help.empty() || first; first = false) {
      const std::size_t end = std::min(help.find('\n'), help.size());
      if (!first) out += indent;
      out += std::string(help.substr(0, end)) + "\n";
      help.remove_prefix(std::min(end + 1, help.size()));
    }
  }
  return out;
}

}  // namespace qf::tool
