// End-to-end tests of quillon-filter-preview's front door: the built tool
// answers wrong usage, --help and --version on the right stream with the
// right status, whatever the command.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Both paths are macros set by the build, so the tests run the built program on the sample files.
const fs::path kPreview = QF_PREVIEW_PATH;
const fs::path kSamples = QF_SAMPLES_DIR;
constexpr auto kRunTimeout = std::chrono::seconds(120);

using ToolRun = qf::test::ProgramRun;

// The empty folder argument leaves the child in the current directory; TMPDIR replaces the
// inherited value, so temporary files go under the test's own folder.
ToolRun run_tool(const std::vector<std::string>& args, const fs::path& tmpdir) {
  std::vector<std::string> command = {kPreview.string()};
  command.insert(command.end(), args.begin(), args.end());
  return qf::test::run_program(command, {}, {.env = {"TMPDIR=" + tmpdir.string()}}, kRunTimeout);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

TEST(ToolBlackBox, WrongUsageGivesStatusTwo) {
  const qf::test::TempDir dir("qf-tool-test");
  const fs::path not_utf8 = fs::path(dir.path()) / "latin1.cfg";
  // "brand_name=" is 11 bytes and "Caf" 3 more, so the lone byte 0xe9 sits at index 14, the index
  // the expected message names.
  qf::test::write_file(not_utf8, "brand_name=Caf\xe9\n");
  const std::string config = (kSamples / "quillon-filter.cfg").string();
  const std::string message = (kSamples / "queue/msg0001.qf").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
    const char* usage;
  };
  // Just the first usage line: the check below looks for a part of the output, so the --check
  // lines after it are not pinned here.
  constexpr const char* kPreviewUsage =
      "Usage: quillon-filter-preview [--helper PATH] [--summary|--full] [--json] CONFIG "
      "MESSAGE_OR_FOLDER...\n";
  // A prefix is enough to tell the usage of --log from the general one, which has no --log line.
  constexpr const char* kLogUsage = "Usage: quillon-filter-preview --log [--since TIME]";
  const Case kCases[] = {
      {"nothing", {}, "no CONFIG and no message given", kPreviewUsage},
      {"no message", {config}, "no message or folder given", kPreviewUsage},
      {"unknown option", {"--frobnicate", config, message}, "unknown option --frobnicate",
       kPreviewUsage},
      {"--helper without its path", {config, message, "--helper"}, "--helper needs a PATH",
       kPreviewUsage},
      {"missing configuration",
       {(fs::path(dir.path()) / "none.cfg").string(), message},
       "cannot read the configuration file",
       kPreviewUsage},
      {"configuration not UTF-8",
       {not_utf8.string(), message},
       "is not UTF-8 text (invalid utf-8 sequence of 1 bytes from index 14)",
       kPreviewUsage},
      {"--check of two files", {"--check", config, config}, "--check takes one CONFIG",
       kPreviewUsage},
      {"--log without a file", {"--log"}, "--log needs a LOGFILE", kLogUsage},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = run_tool(c.args, dir.path());
    // The status is text that also tells a signal apart, so a crash fails here as "killed by
    // signal" and not as some number.
    EXPECT_EQ(run.status, "exited 2");
    EXPECT_TRUE(contains(run.err, c.error)) << run.err;
    EXPECT_TRUE(contains(run.err, c.usage)) << run.err;
    // Standard output must stay empty, so that a script reading it does not take an error for a
    // result.
    EXPECT_EQ(run.out, "");
  }
}

TEST(ToolBlackBox, HelpAndVersion) {
  const qf::test::TempDir dir("qf-tool-test");
  const ToolRun help = run_tool({"--help"}, dir.path());
  EXPECT_EQ(help.status, "exited 0");
  // Checks only the start and one heading; the full help is covered by the in-process tests.
  EXPECT_TRUE(help.out.starts_with("Usage: quillon-filter-preview [--helper PATH] "));
  EXPECT_TRUE(contains(help.out, "Exit status:"));
  EXPECT_EQ(help.err, "");
  const ToolRun version = run_tool({"--version"}, dir.path());
  EXPECT_EQ(version.status, "exited 0");
  EXPECT_EQ(version.out, "quillon-filter-preview " QF_VERSION "\n");
}

}  // namespace
