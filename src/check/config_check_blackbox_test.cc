// End-to-end tests of "quillon-filter-preview --check": the built preview
// checks configuration fixtures against a copy of the built helper (which
// it never runs), and its output and exit status are compared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
using namespace std::chrono_literals;

const fs::path kPreview = QF_PREVIEW_PATH;
const fs::path kHelper = QF_BINARY_PATH;
const fs::path kFixtures = QF_CHECK_FIXTURES;
const fs::path kSamples = QF_SAMPLES_DIR;

struct PreviewRun {
  std::string status;  // "exited 0"
  std::string out;
  std::string err;
};

// A --check run looks for logrotate's rules in `logrotate_dir`, never in
// the system's folder, and for the kernel's settings nowhere: the machine's
// own must not change what a test sees.
PreviewRun run_preview(const std::vector<std::string>& args, const fs::path& dir,
                       const fs::path& logrotate_dir = "/nonexistent") {
  std::vector<std::string> command = {kPreview.string()};
  if (std::find(args.begin(), args.end(), "--check") != args.end()) {
    command.insert(command.end(), {"--logrotate-dir", logrotate_dir.string(), "--sysctl-dir",
                                   "/nonexistent"});
  }
  command.insert(command.end(), args.begin(), args.end());
  qf::test::ChildProcess child;
  const std::string started = child.start(command, dir, {});
  if (!started.empty()) return {"not started: " + started, "", ""};
  child.close_stdin();
  const qf::test::ChildOutput output = child.read_all(60s);
  return {child.wait_exit(60s), output.out, output.err};
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    lines.emplace_back(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

std::string last_line(std::string_view text) {
  const std::vector<std::string> lines = lines_of(text);
  return lines.empty() ? "" : lines.back();
}

// A helper folder as an administrator sets it up: the helper and its
// configuration side by side.
class CheckCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qf::test::write_file(helper_, qf::test::read_file(kHelper)));
    fs::permissions(helper_, fs::perms::owner_all | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
    ASSERT_TRUE(qf::test::write_file(config_,
                                     qf::test::read_file(kSamples / "quillon-filter.cfg")));
  }

  qf::test::TempDir dir_{"qf-check"};
  const fs::path helper_ = fs::path(dir_.path()) / "quillon-filter";
  const fs::path config_ = fs::path(dir_.path()) / "quillon-filter.cfg";
};

TEST_F(CheckCommand, ExitStatus) {
  fs::create_directories(fs::path(dir_.path()) / "folder.cfg");
  struct Case {
    std::vector<std::string> args;
    std::string status;
    std::string last_line;  // of standard output
  };
  const std::string helper = helper_.string();
  const std::string every = (kFixtures / "every-mistake.cfg").string();
  const std::string not_utf8 = (kFixtures / "not-utf8.cfg").string();
  const std::string missing = dir_ / "missing.cfg";
  const std::string folder = dir_ / "folder.cfg";
  const std::string passed_over =
      ": the helper would pass it over and use the next candidate, or its defaults";
  // The user the check is made as, named, so that these rows do not
  // depend on who runs them.
  const std::string self = std::to_string(::geteuid());
  const bool root = ::geteuid() == 0;
  const Case kCases[] = {
      // The bundled sample, beside the helper that reads it: nothing to say.
      {{"--check", "--user", self, "--helper", helper, config_.string()},
       "exited 0",
       config_.string() + ": no problems found"},
      // Without --user, in a folder of the runner's own: root, who owns it,
      // cannot stand for the helper's user, and that is a warning.
      {{"--check", "--helper", helper, config_.string()},
       root ? "exited 1" : "exited 0",
       config_.string() + (root ? ": 1 warning" : ": no problems found")},
      // The line mistakes, and the file is not the one the helper reads.
      {{"--check", "--user", self, "--helper", helper, every}, "exited 1", every + ": 28 warnings"},
      {{"--check", "--helper", helper, not_utf8},
       "exited 2",
       not_utf8 + ": is not UTF-8 text (line 1, column 15: a byte that no UTF-8 character starts "
                  "or goes on with; a Latin-1 file is converted with: iconv -f LATIN1 -t UTF-8 " +
           not_utf8 + " > " + not_utf8 + ".utf8)" + passed_over},
      {{"--check", "--helper", helper, missing},
       "exited 2",
       missing + ": cannot be read: No such file or directory (os error 2)" + passed_over},
      {{"--check", "--helper", helper, folder}, "exited 2", folder + ": is a folder" + passed_over},
      // Wrong usage says so on standard error.
      {{"--check"}, "exited 2", ""},
      {{"--check", config_.string(), config_.string()}, "exited 2", ""},
      {{"--user", "nobody", config_.string(), config_.string()}, "exited 2", ""},
      {{"--check", "--helper", missing, config_.string()}, "exited 2", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const PreviewRun run = run_preview(c.args, dir_.path());
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(last_line(run.out), c.last_line) << run.out;
    EXPECT_EQ(run.err.empty(), c.status != "exited 2" || !c.last_line.empty()) << run.err;
  }
}

// The whole output for the configuration with every mistake, its line
// findings against the expected file.
TEST_F(CheckCommand, EveryMistake) {
  const PreviewRun run = run_preview({"--check", "--helper", helper_.string(), "every-mistake.cfg"},
                                     kFixtures);
  EXPECT_EQ(run.status, "exited 1") << run.err;
  std::vector<std::string> line_findings;
  for (const std::string& line : lines_of(run.out)) {
    if (line.starts_with("every-mistake.cfg:") && line.size() > 18 &&
        line[18] >= '0' && line[18] <= '9') {
      line_findings.push_back(line);
    }
  }
  EXPECT_EQ(line_findings, lines_of(qf::test::read_file(kFixtures / "every-mistake.expected")));
  // Then the installation: not the file this helper reads.
  EXPECT_NE(run.out.find("\nevery-mistake.cfg: the helper reads " + config_.string() +
                         ", not this file: changes here do not reach it\n"),
            std::string::npos)
      << run.out;
}

// A preview run starts with the same line checks.
TEST_F(CheckCommand, PreviewShowsTheLineChecksFirst) {
  const std::string fixture = (kFixtures / "modify-files.cfg").string();
  const PreviewRun run = run_preview(
      {"--helper", helper_.string(), fixture, (kSamples / "queue/msg0004.qf").string()},
      dir_.path());
  // Right after the word that the helper reads another file.
  EXPECT_NE(run.out.find("this file\n" + fixture +
                         ":1: modify_files=True: only the lower-case word \"true\" "
                         "switches it on: dry run, no file is written back\n\n"),
            std::string::npos)
      << run.out;
}

}  // namespace
