/*
 * Tests the command table and its dispatch in the test's own process, by calling run_tool with a
 * context whose two streams append to strings. One test compares the complete error text of each
 * wrong use, one checks which options each help shows and hides, and one runs --log on a real file
 * to see that its options reach it. The expected usage texts are written out here and not taken
 * from the table, so a change of a synopsis must be made in both places.
 */
#include "src/tool/tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace qf::tool {
namespace {

struct ToolRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

ToolRun run(std::vector<std::string> words) {
  // The context's lambdas hold a reference to this object, so it is made first and outlives them;
  // the initial status is overwritten below.
  ToolRun result{ExitStatus::NothingToReport, "", ""};
  // A fixed `now` keeps durations such as 24h independent of the day the test runs. The terminal
  // flags stay false.
  ToolContext context{.program_dir = "/nonexistent",
                      .now = 1766318400,
                      .out = [&](std::string_view text) { result.out += text; },
                      .err = [&](std::string_view text) { result.err += text; }};
  // The views point into `words`, which is a copy owned by this call and lives until run_tool has
  // returned.
  const std::vector<std::string_view> views(words.begin(), words.end());
  result.status = run_tool(views, context);
  return result;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Holds the preview and --check together, because --check has no help of its own. The continuation
// line has 30 blanks, the width of "Usage: ", the program's name and one blank.
constexpr std::string_view kMainUsage =
    "Usage: quillon-filter-preview [--helper PATH] [--summary|--full] [--json] CONFIG "
    "MESSAGE_OR_FOLDER...\n"
    "       quillon-filter-preview --check [--helper PATH] [--user NAME]\n"
    "                              [--logrotate-dir DIR] [--sysctl-dir DIR] CONFIG\n";
constexpr std::string_view kLogUsage =
    "Usage: quillon-filter-preview --log [--since TIME] [--gap DURATION] [--max-age DURATION]\n"
    "                              [--json | --nagios] [--prometheus FILE] LOGFILE...\n";

// Every wrong use is answered on standard error with status 2, the
// message and the usage lines of the command it was meant for.
TEST(RunTool, WrongUsageNamesTheMistakeAndTheCommandsUsage) {
  struct Case {
    std::vector<std::string> words;
    const char* message;
    std::string_view usage;
  };
  // The cases fail at different stages: an unknown option or a lacking value in the parser, "goes
  // with" and "exclude each other" in run_tool, and operands or bad values in the command itself.
  // With --check and --log together no command is settled, so the general usage is expected.
  const Case kCases[] = {
      // A preview.
      {{}, "no CONFIG and no message given", kMainUsage},
      {{"a.cfg"}, "no message or folder given", kMainUsage},
      {{"--frobnicate", "a.cfg", "q"}, "unknown option --frobnicate", kMainUsage},
      {{"a.cfg", "q", "--helper"}, "--helper needs a PATH", kMainUsage},
      {{"--summary", "--full", "a.cfg", "q"}, "--summary and --full exclude each other",
       kMainUsage},
      {{"--user", "mail", "a.cfg", "q"}, "--user goes with --check", kMainUsage},
      {{"--since", "1h", "a.cfg", "q"}, "--since goes with --log", kMainUsage},
      // --check.
      {{"--check"}, "--check takes one CONFIG", kMainUsage},
      {{"--check", "a.cfg", "b.cfg"}, "--check takes one CONFIG", kMainUsage},
      {{"--check", "--summary", "a.cfg"}, "--summary goes with a preview, not --check",
       kMainUsage},
      {{"--check", "--user"}, "--user needs a NAME", kMainUsage},
      {{"--check", "--log", "a.log"}, "--check and --log exclude each other", kMainUsage},
      // --log.
      {{"--log"}, "--log needs a LOGFILE", kLogUsage},
      {{"--log", "--since", "soon", "a.log"}, "--since takes YYYY-MM-DD[ HH:MM[:SS]] or 24h",
       kLogUsage},
      {{"--log", "--gap", "0h", "a.log"}, "--gap takes a duration such as 90m or 2h", kLogUsage},
      {{"--log", "--gap"}, "--gap needs a DURATION", kLogUsage},
      {{"--log", "--user", "x", "a.log"}, "--user goes with --check, not --log", kLogUsage},
      {{"--log", "--frob"}, "unknown option --frob", kLogUsage},
      {{"--log", "--json=1", "a.log"}, "--json takes no value", kLogUsage},
      {{"--log", "--json", "--nagios", "a.log"}, "--json and --nagios exclude each other",
       kLogUsage},
      {{"--log", "a.log", "--prometheus"}, "--prometheus needs a FILE", kLogUsage},
      {{"--log", "--max-age", "soon", "a.log"}, "--max-age takes a duration such as 90m or 2h",
       kLogUsage},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const ToolRun result = run(c.words);
    EXPECT_EQ(result.status, ExitStatus::CannotRun);
    EXPECT_EQ(result.out, "");
    // The hint must lead to the help that explains the command, so a mistake with --log points to
    // "--log --help".
    const std::string try_help = c.usage == kLogUsage ? "--log --help" : "--help";
    // The whole text is compared, so an extra line, a changed order or a second message fails too.
    EXPECT_EQ(result.err, "quillon-filter-preview: " + std::string(c.message) + "\n" +
                              std::string(c.usage) + "Try 'quillon-filter-preview " + try_help +
                              "' for more.\n");
  }
}

// The help walks the table: every command's synopsis and summary and
// every option of the commands it covers; --log has its own.
TEST(RunTool, HelpListsEveryCommandAndOption) {
  const ToolRun help = run({"--help"});
  EXPECT_EQ(help.status, ExitStatus::NothingToReport);
  EXPECT_EQ(help.err, "");
  // The general help shows the synopses of all rows, --log included, while an error shows only
  // those without their own help; hence the log line right after kMainUsage.
  EXPECT_TRUE(help.out.starts_with(std::string(kMainUsage) +
                                   "       quillon-filter-preview --log [--since TIME]"))
      << help.out;
  for (const ToolCommand& command : tool_commands()) {
    SCOPED_TRACE(command.name);
    EXPECT_TRUE(contains(help.out, command.summary));
  }
  // The leading newline and two blanks tie each option to the start of its line, so a mention
  // inside other text does not count. "--helper PATH" has 13 characters and is padded to 15; the
  // longer "--logrotate-dir DIR" gets two blanks.
  for (const char* option : {"\n  --helper PATH  the installed", "\n  --summary      only",
                             "\n  --full ", "\n  --check ", "\n  --user NAME ",
                             "\n  --logrotate-dir DIR  with --check", "\n  --help ",
                             "\n  --version ", "\nExit status: the same for a preview"}) {
    EXPECT_TRUE(contains(help.out, option)) << option;
  }
  // The options of --log are left to its own help.
  EXPECT_FALSE(contains(help.out, "\n  --since"));
  // Without a description of its own, --check answers with the very same general help.
  EXPECT_EQ(run({"--check", "--help"}).out, help.out);

  const ToolRun log_help = run({"--log", "--help"});
  EXPECT_EQ(log_help.status, ExitStatus::NothingToReport);
  EXPECT_TRUE(log_help.out.starts_with(std::string(kLogUsage) + "\nReads quillon-filter's log"))
      << log_help.out;
  // The column is wider here: "--max-age DURATION" has 18 characters and gets two blanks, which
  // puts the help texts at 20.
  for (const char* option :
       {"\n  --since TIME        only lines", "\n  --gap DURATION      report",
        "\n  --json              the same", "\n  --nagios            only",
        "\n  --prometheus FILE   also write", "\n  --max-age DURATION  warn",
        "\nExit status: 0 without"}) {
    EXPECT_TRUE(contains(log_help.out, option)) << option;
  }
  // The selector is filtered out of the command's own help.
  EXPECT_FALSE(contains(log_help.out, "\n  --log"));

  EXPECT_EQ(run({"--version"}).out, std::string("quillon-filter-preview ") + QF_VERSION + "\n");
}

// Each command gets what its options say: --log reads the files named
// with its --since and --json.
TEST(RunTool, RunsTheChosenCommandWithItsOptions) {
  test::TempDir dir("qf-tool");
  // An error on one day and a harmless line on the next, so that a --since between them decides
  // whether the error is seen.
  ASSERT_TRUE(test::write_file(std::filesystem::path(dir.path()) / "a.log",
                               "2026-12-20 08:00:00 ERROR Failed to read queue file /q/c: Is a "
                               "directory (os error 21)\n"
                               "2026-12-21 08:00:00 INFO No changes needed\n"));
  const std::string log = (std::filesystem::path(dir.path()) / "a.log").string();
  const ToolRun all = run({"--log", log});
  EXPECT_EQ(all.status, ExitStatus::Warnings) << all.out << all.err;
  // The selector comes after other options here, since its place does not matter. The span starts
  // on the 21st, which drops the error of the 20th, so the status changes from Warnings to
  // NothingToReport.
  const ToolRun since = run({"--json", "--since=2026-12-21", "--log", log});
  EXPECT_EQ(since.status, ExitStatus::NothingToReport) << since.out << since.err;
  EXPECT_TRUE(since.out.starts_with("{")) << since.out;
  EXPECT_TRUE(contains(since.out, "\"first\":{\"local\":\"2026-12-21 08:00:00\"")) << since.out;
  // A file named like an option after "--": there is none, so it is passed
  // over, and the span is empty.
  const ToolRun named = run({"--log", "--", "--json"});
  EXPECT_EQ(named.status, ExitStatus::Warnings);
  EXPECT_TRUE(contains(named.out, "Warning: --json passed over")) << named.out;
  EXPECT_EQ(named.err, "");
  // --nagios: the check's state is the exit status, UNKNOWN for a value it
  // cannot use.
  const ToolRun nagios = run({"--log", "--nagios", log});
  EXPECT_EQ(nagios.status, ExitStatus::Warnings) << nagios.out;
  EXPECT_TRUE(nagios.out.starts_with("QUILLON-FILTER-LOG WARNING - ")) << nagios.out;
  // The span starts after both lines of the file, so none is left in it, and the check is critical
  // instead of a warning.
  const ToolRun empty = run({"--log", "--nagios", "--since=2027-01-01", log});
  EXPECT_EQ(empty.status, ExitStatus::CheckCritical) << empty.out;
  // Without --nagios the same value is wrong usage on standard error; here the answer must be a
  // state line on standard output with its own status.
  const ToolRun unknown = run({"--log", "--nagios", "--gap=0h", log});
  EXPECT_EQ(unknown.status, ExitStatus::CheckUnknown);
  EXPECT_EQ(unknown.out,
            "QUILLON-FILTER-LOG UNKNOWN - --gap takes a duration such as 90m or 2h\n");
}

}  // namespace
}  // namespace qf::tool
