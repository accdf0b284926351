/*
 * Runs parse_command_line and render_options on small tables of their own, so the real commands'
 * options can change without touching these tests. The parser's cases are compared as one line of
 * text made by parsed(), which shows options, operands and errors alike.
 */
#include "src/tool/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf::tool {
namespace {

constexpr OptionSpec kOptions[] = {
    {"--json", "", "as JSON"},
    {"--since", "TIME", "from TIME on"},
};

// The line as "name=value" words and operands after a '|', or the error.
std::string parsed(std::vector<std::string_view> words) {
  // A flag shows as "--json=" because its stored value is empty, so "--since=" with an empty value
  // looks the same in form. The '|' is there even without operands.
  const auto line = parse_command_line(words, kOptions);
  if (!line) return "error: " + line.error();
  std::string out;
  for (const auto& [name, value] : line->options) out += std::string(name) + "=" + value + " ";
  out += "|";
  for (const std::string& operand : line->operands) out += " " + operand;
  return out;
}

TEST(ParseCommandLine, ReadsFlagsValuesAndOperands) {
  struct Case {
    std::vector<std::string_view> words;
    const char* parsed;
  };
  const Case kCases[] = {
      {{}, "|"},
      {{"a", "--json", "b"}, "--json= | a b"},
      // A value by '=' or from the next word, whatever it is.
      {{"--since=24h"}, "--since=24h |"},
      {{"--since", "24h", "x"}, "--since=24h | x"},
      {{"--since", "--json"}, "--since=--json |"},
      {{"--since="}, "--since= |"},
      // "-" is an operand, and so is every word after "--".
      {{"-", "--", "--json", "--x"}, "| - --json --x"},
      {{"--since=a", "--since=b"}, "--since=a --since=b |"},
      // Mistakes.
      {{"--frob", "a"}, "error: unknown option --frob"},
      {{"-j"}, "error: unknown option -j"},
      {{"--sinc=1"}, "error: unknown option --sinc=1"},
      {{"a", "--since"}, "error: --since needs a TIME"},
      {{"--json=yes"}, "error: --json takes no value"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(parsed(c.words), c.parsed);
  }
  // The vector of words is gone after this statement. The line can still be read, because its
  // option names point into kOptions and its values are copies.
  const auto line = parse_command_line(std::vector<std::string_view>{"--since=a", "--since=b"},
                                       kOptions);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->value("--since"), "b");  // the last one given wins
  EXPECT_FALSE(line->has("--json"));
  EXPECT_EQ(line->value("--json"), std::nullopt);
}

TEST(RenderOptions, LinesUpTheHelpAtTheColumn) {
  constexpr OptionSpec kShown[] = {
      {"--json", "", "one line"},
      {"--since", "TIME", "first line\nsecond line"},
      {"--a-very-long-option", "VALUE", "after two blanks"},
  };
  // Column 15 puts the help after 17 characters. The long option's head alone has 28, so its help
  // follows after two blanks and does not move the other rows.
  EXPECT_EQ(render_options(kShown, 15),
            "  --json         one line\n"
            "  --since TIME   first line\n"
            "                 second line\n"
            "  --a-very-long-option VALUE  after two blanks\n");
}

}  // namespace
}  // namespace qf::tool
