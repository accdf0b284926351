// Tests of the child-process driver that the black-box tests, the fault
// tests and the reliability tools are built on: what a child is given
// (input, environment, limits, signals, user, terminal, private mounts),
// timed reads and waits, and how a failed start is reported. The children
// are small /bin/sh scripts.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

// Runs during static initialisation, ahead of the tests. With SIGPIPE ignored, a write to a child
// that has ended fails with EPIPE instead of ending the whole test program.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(ChildProcess, ChildGetsItsSetUpBeforeItStarts) {
  TempDir dir("qf-child");
  ChildProcess child;
  const ChildSetup setup{.rlimits = {{RLIMIT_NOFILE, 64}},
                         .ignored_signals = {SIGTERM},
                         .env = {"QF_CHILD_TEST=set", "HOME=/nowhere"},
                         .early_input = "early line\n"};
  // The script's read is met by early_input alone, as the test sends nothing. The shell then
  // signals itself: were SIGTERM not ignored before exec, it would die there and no line would
  // come out. QF_CHILD_TEST is a new variable, while HOME normally replaces an inherited one.
  ASSERT_EQ(child.start(shell("read line; kill -TERM $$; "
                              "echo \"$line|$QF_CHILD_TEST|$HOME|$(ulimit -n)|$(pwd)\""),
                        dir.path(), setup),
            "");
  EXPECT_EQ(child.read_line(20s), "early line|set|/nowhere|64|" + dir.path() + "\n");
  EXPECT_EQ(child.wait_exit(30s), "exited 0");
}

TEST(ChildProcess, ReadsAreTimedAndTheWaitKillsAChildThatRunsOn) {
  ChildProcess child;
  // The exec puts sleep in the shell's own process, so the pid that wait_exit kills is the last
  // holder of the output pipe. A sleep forked by the shell would outlive the kill and keep the
  // pipe open.
  ASSERT_EQ(child.start(shell("read go; echo \"got $go\"; exec sleep 60"), "", {}), "");
  EXPECT_EQ(child.read_line(200ms), "");  // nothing yet: the limit ends the read
  ASSERT_TRUE(child.send("now\n"));
  EXPECT_EQ(child.read_line(20s), "got now\n");
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.wait_exit(200ms), "still running after the timeout (killed)");
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.read_to_end(5s), "");
}

TEST(ChildProcess, ReadAllKeepsTheStreamsApartAndTerminalOutputIsATerminal) {
  struct Case {
    bool terminal;
    std::string out;
  };
  const Case kCases[] = {
      {false, "pipe\n"},
      // The terminal turns LF into CR LF, as any terminal would.
      {true, "terminal\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.terminal);
    ChildProcess child;
    // Only descriptor 1 is tested and made a terminal. Standard error stays a pipe in both cases,
    // so its line keeps a bare LF.
    ASSERT_EQ(child.start(shell("if test -t 1; then echo terminal; else echo pipe; fi; "
                                "echo to-err >&2"),
                          "", {.terminal_stdout = c.terminal}),
              "");
    const ChildOutput output = child.read_all(20s);
    EXPECT_TRUE(output.ended);
    EXPECT_EQ(output.out, c.out);
    EXPECT_EQ(output.err, "to-err\n");
    EXPECT_EQ(child.wait_exit(30s), "exited 0");
  }
}

TEST(ChildProcess, AFailedStartNamesTheStep) {
  struct Case {
    std::vector<std::string> command;
    const char* dir;
    const char* error;
  };
  // Each case breaks one step only: the first gives no folder to change to, the second names a
  // shell that can run, so the reported step is unambiguous.
  const Case kCases[] = {
      {{"/nonexistent/program"}, "", "execve: No such file or directory"},
      {shell("true"), "/nonexistent/folder", "chdir: No such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    ChildProcess child;
    EXPECT_EQ(child.start(c.command, c.dir, {}), c.error);
    EXPECT_FALSE(child.running());
  }
}

TEST(ChildProcess, RunsAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to uid 65534";
  ChildProcess child;
  // The start folder is "/" because uid 65534 may have no access to the test's own working
  // directory. id -G lists all groups, so a lone 65534 shows that root's supplementary groups went
  // too.
  ASSERT_EQ(child.start(shell("echo $(id -u):$(id -g):$(id -G)"), "/", {.run_as = 65534}), "");
  EXPECT_EQ(child.read_line(20s), "65534:65534:65534\n");
  EXPECT_EQ(child.wait_exit(30s), "exited 0");
}

TEST(ChildProcess, BindMountsAreSeenByTheChildAlone) {
  if (const std::string& reason = private_mounts_unavailable(); !reason.empty()) {
    GTEST_SKIP() << "no private mount namespace here: " << reason;
  }
  TempDir shown("qf-shown");
  TempDir covered("qf-covered");
  ASSERT_TRUE(write_file(shown / "file", "from the test\n"));
  ASSERT_TRUE(write_file(covered / "own", "hidden\n"));
  // Declared after both folders and so destroyed before them: if an assertion ends the test early,
  // the child is killed and reaped while they still exist.
  ChildProcess child;
  // The mount lays the first folder over the second, so cat finds "file" at a path where the test
  // made only "own", and ls lists "file" alone.
  ASSERT_EQ(child.start(shell("cat " + (covered / "file") + "; ls " + covered.path()), "",
                        {.bind_mounts = {{shown.path(), covered.path()}}}),
            "");
  EXPECT_EQ(child.read_to_end(20s), "from the test\nfile\n");
  EXPECT_EQ(child.wait_exit(30s), "exited 0");
  // Nothing of the child's view leaked out.
  EXPECT_EQ(folder_entries(covered.path()), std::vector<std::string>{"own"});
}

}  // namespace
}  // namespace qf::test
