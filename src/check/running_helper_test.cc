/*
 * Tests how the check picks its user from the running helpers, through the whole of run_check and
 * not by calling the search itself. Each case writes a made-up proc folder with build_proc: the
 * shared parents first, then the case's own helper processes. run_check is pointed at that folder,
 * and the report is searched for texts that must or must not appear. No real process is started or
 * looked at for this.
 */
#include "src/check/running_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/check/helper_user.h"
#include "src/check/run_check.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace qf::check {
namespace {

namespace fs = std::filesystem;
using qf::test::replace_all;
using qf::test::write_file;

// One process of a proc folder the test builds.
struct FakeProcess {
  int pid;
  // When empty, the process gets no "exe" link, like one whose executable may not be seen.
  std::string exe;  // "{helper}" stands for the helper's executable
  std::string status;
  std::string comm;     // as the kernel keeps it, with its LF
  std::string cmdline;  // NUL-separated words
};

// May be called several times for one proc folder, but the process ids must differ, because
// creating a link that exists already throws. A failed ASSERT leaves just this function, not the
// test that called it.
void build_proc(const fs::path& proc, const std::vector<FakeProcess>& processes,
                const fs::path& helper) {
  for (const FakeProcess& process : processes) {
    const fs::path folder = proc / std::to_string(process.pid);
    fs::create_directories(folder);
    if (!process.exe.empty()) {
      // The link's target need not exist: the search reads the link's text and does not follow it.
      // That is what lets "{helper} (deleted)" work.
      fs::create_symlink(replace_all(process.exe, "{helper}", helper.string()), folder / "exe");
    }
    ASSERT_TRUE(write_file(folder / "status", process.status));
    ASSERT_TRUE(write_file(folder / "comm", process.comm));
    ASSERT_TRUE(write_file(folder / "cmdline", process.cmdline));
  }
}

// The search reads the "PPid:" and "Uid:" lines. All four user ids are the same here, so the tests
// do not tell the effective one, the second, from the others.
std::string status(int uid, int parent) {
  const std::string id = std::to_string(uid);
  return "Name:\tquillon-filter\nUmask:\t0022\nState:\tS (sleeping)\nPPid:\t" +
         std::to_string(parent) + "\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id +
         "\nGid:\t0\t0\t0\t0\n";
}

// The mail server (process 50), a login shell (60), an interactive shell
// (61) and a shell that holds control characters in its name (62).
const std::vector<FakeProcess> kParents = {
    {50, "/usr/sbin/tessmark", status(0, 1), "tessmark\n", std::string("/usr/sbin/tessmark\0", 19)},
    {60, "/usr/bin/bash", status(65533, 1), "bash\n", std::string("-bash\0", 6)},
    {61, "/usr/bin/zsh", status(0, 1), "zsh\n", std::string("zsh\0-l\0", 7)},
    {62, "/usr/bin/dash", status(0, 1), "\x1b]0;x\x07\n", std::string("sh\0", 3)},
};

// Without --user the check takes the user of the helper that the mail
// server started; a run started from a shell never decides, and runs
// that disagree are named.
TEST(RunCheck, TakesTheUserOfTheHelperTheMailServerStarted) {
  // The name of user 65534 differs between systems, so it is looked up and put in for "{nobody}".
  // User 65533 is expected to have no account, and the texts show its bare number.
  const std::string nobody = find_user_by_id(65534, 65534).name;
  struct Case {
    const char* what;
    // Added to the processes of `kParents`, whose ids they use as parents.
    std::vector<FakeProcess> helpers;
    std::vector<std::string> said;      // lines (or their starts) in the report
    std::vector<std::string> not_said;  // texts nowhere in it
  };
  // Parent 50 is the mail server, while 60, 61 and 62 are shells. Process 62 has no shell's name
  // in "comm", so its command line "sh" must give it away. In the second case process 90 has the
  // lower id but is passed over for 100. In the fourth, 120 is not named because it runs as the
  // same user as 100. In the last, 70 has another executable, 80 lacks the user and parent lines,
  // and 85 has no link.
  const std::vector<Case> kCases = {
      {"one run by the mail server",
       {{100, "{helper}", status(65534, 50), "quillon-filter\n", ""}},
       {"note: checked as user {nobody}, who runs the helper now (process 100) (name another "
        "with --user)"},
       {"started by hand", "disagree"}},
      {"a user's own run first, the mail server's later",
       {{90, "{helper}", status(65533, 60), "quillon-filter\n", ""},
        {100, "{helper}", status(65534, 50), "quillon-filter\n", ""}},
       {"note: checked as user {nobody}, who runs the helper now (process 100) (name another "
        "with --user)",
        "note: passed over, since started by hand and not by the mail server: process 90 (user "
        "65533, started from bash (process 60))"},
       {"checked as user 65533"}},
      {"only runs by hand, one with a replaced binary",
       {{90, "{helper}", status(65533, 61), "quillon-filter\n", ""},
        {95, "{helper} (deleted)", status(65534, 62), "quillon-filter\n", ""}},
       {"warning: the helper runs only as started by hand, not by the mail server: process 90 "
        "(user 65533, started from zsh (process 61)), process 95 (user {nobody}, started from "
        "\\x1b]0;x\\x07 (process 62)); that does not decide whose rights are checked (if it is "
        "the mail server's helper user, name it with --user)"},
       {"who runs the helper now", "\x1b"}},
      {"two runs by the mail server disagree",
       {{100, "{helper}", status(65534, 50), "quillon-filter\n", ""},
        {110, "{helper}", status(65533, 50), "quillon-filter\n", ""},
        {120, "{helper}", status(65534, 50), "quillon-filter\n", ""}},
       {"warning: checked as user {nobody}, who runs the helper now (process 100), the first of "
        "the runs the mail server started, which disagree on the user: the others are process "
        "110 (user 65533) (name the right one with --user)"},
       {"process 120"}},
      {"other programs and unreadable entries are passed over",
       {{70, "/usr/bin/other", status(0, 50), "other\n", ""},
        {80, "{helper}", "Name:\tquillon-filter\n", "quillon-filter\n", ""},
        {85, "", status(0, 50), "quillon-filter\n", ""},
        {100, "{helper}", status(65534, 50), "quillon-filter\n", ""}},
       {"note: checked as user {nobody}, who runs the helper now (process 100) (name another "
        "with --user)"},
       {"process 70", "process 80", "process 85"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The user taken may read the helper's own configuration, so the check
    // never looks at the fixed places outside the test's folder.
    test::TempDir scratch("qf-proc", test::TempDir::Reach::Everyone);
    // The executable is compared with all links resolved. If the temporary folder itself lay
    // behind a link, the "exe" links would not match without this.
    const fs::path dir = fs::canonical(scratch.path());
    const fs::path helper = dir / "real/quillon-filter";
    ASSERT_TRUE(write_file(helper, "#!/bin/sh\n"));
    ASSERT_TRUE(write_file(dir / "real/quillon-filter.cfg", ""));
    // The modes are set outright because those of new files depend on the umask; other users must
    // be able to reach the helper and read its configuration.
    ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "real/quillon-filter.cfg").c_str(), 0644), 0);
    build_proc(dir / "proc", kParents, helper);
    build_proc(dir / "proc", c.helpers, helper);

    // No user is named, so choose_user has to look at the processes. The folder of rotation rules
    // stays unset, which leaves that check out.
    CheckRequest request{dir / "real/quillon-filter.cfg", helper, "/nonexistent", std::nullopt};
    request.proc_folder = dir / "proc";
    // This folder is never created, so the settings of the machine's own kernel cannot change the
    // report.
    request.sysctl_folder = dir / "no-sysctl";
    const CheckOutcome outcome = run_check(request);
    for (const std::string& line : c.said) {
      // The line break put before the text makes it match only at the start of a line. The end
      // stays open, since the report goes on with how the rights were tested, and that depends on
      // who runs the test.
      const std::string expected = replace_all(line, "{nobody}", nobody);
      EXPECT_NE(outcome.report.find("\n" + expected), std::string::npos)
          << "missing: " << expected << "\nin:\n" << outcome.report;
    }
    // Searched for anywhere in the report, not just at line starts. The raw escape character among
    // these texts shows that a parent's name is escaped before it is printed.
    for (const std::string& text : c.not_said) {
      EXPECT_EQ(outcome.report.find(text), std::string::npos)
          << "unexpected: " << text << "\nin:\n" << outcome.report;
    }
  }
}

}  // namespace
}  // namespace qf::check
