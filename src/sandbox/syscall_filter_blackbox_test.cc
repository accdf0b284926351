// The real helper once it serves: both threads confined, and calls made
// from inside it (by a preloaded probe, on a FILE command) ending it or
// failing as the filter says.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "shared/src/fileio/file_io.h"
#include "src/log_lines/log_lines.h"
#include "src/rewrite/message_log.h"
#include "src/sandbox/syscall_filter.h"
#include "testing/helper_process.h"
#include "testing/require_filter.h"

namespace qf {
namespace {

namespace fs = std::filesystem;
using namespace qf::test;

// The value of `field` ("Seccomp") in a /proc status file, or "missing".
std::string status_field(const std::string& status, const std::string& field) {
  const std::string key = "\n" + field + ":\t";
  const std::size_t at = ("\n" + status).find(key);
  if (at == std::string::npos) return "missing";
  const std::size_t start = at + key.size() - 1;
  return status.substr(start, status.find('\n', start) - start);
}

TEST(SyscallFilterBlackBox, BothThreadsOfAServingHelperAreConfined) {
  REQUIRE_FILTER(!helper_wrapper().empty());
  Sandbox box(QF_BINARY_PATH, QF_SAMPLES_DIR);
  Helper helper;
  ASSERT_EQ(helper.start(box.binary(), box.dir(), {}), "");
  helper.send("1 INTF 1\n");
  ASSERT_EQ(helper.read_line(answer_timeout()), "1 INTF 1\r\n");

  std::vector<std::string> threads;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(helper.pid()) + "/task")) {
    const std::string status = read_file(task.path() / "status");
    threads.push_back(status_field(status, "Seccomp") + " " + status_field(status, "NoNewPrivs"));
  }
  // Mode 2 is a filter; no_new_privs is set.
  EXPECT_EQ(threads, (std::vector<std::string>{"2 1", "2 1"}));
  helper.send("2 QUIT\n");
  EXPECT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
}

TEST(SyscallFilterBlackBox, CallsMadeInsideTheHelperAreStopped) {
  REQUIRE_FILTER(!helper_wrapper().empty());
  struct Case {
    const char* call;
    bool ends_helper;
    int error = 0;  // else: the call's error, in the log line of the queue file
  };
  const Case kCases[] = {
      {"execve", true},
      {"fork", true},
      {"socket", true},
      {"ptrace", true},
      // On neither list: the call fails, and the helper reports the queue
      // file it could not open and goes on.
      {"uname", false, EPERM},
      // Path-based calls the walk made unnecessary.
      {"rename", false, EPERM},
      {"unlink", false, EPERM},
      // Allowed calls with arguments the filter refuses, each beside the same
      // call with arguments it lets through (whose open then finds no file).
      {"fchmod-setuid", false, EPERM},
      {"fchmod-sticky", false, EPERM},
      {"fchmod-plain", false, ENOENT},
      {"openat-setuid", false, EPERM},
      {"mkdirat-setgid", false, EPERM},
      // openat2 keeps its mode where the filter cannot look: refused, so the
      // walk takes its component-by-component way.
      {"openat2", false, EPERM},
      {"mmap-exec", false, EPERM},
      {"mprotect-exec", false, EPERM},
      {"mmap-plain", false, ENOENT},
      {"unlinkat-folder", false, EPERM},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.call);
    Sandbox box(QF_BINARY_PATH, QF_SAMPLES_DIR);
    const ChildSetup setup{.rlimits = {{RLIMIT_CORE, 0}},
                           .env = {std::string("LD_PRELOAD=") + QF_PROBE_PATH}};
    Helper helper;
    ASSERT_EQ(helper.start(box.binary(), box.dir(), setup), "");
    const std::string path = box.path(std::string("qf-probe-") + c.call).string();
    helper.send("1 FILE " + path + "\n");
    if (c.ends_helper) {
      EXPECT_EQ(helper.wait_exit(exit_timeout()), "killed by signal " + std::to_string(SIGSYS));
      continue;
    }
    EXPECT_EQ(helper.read_line(answer_timeout()), "1 OK\r\n");
    helper.send("2 QUIT\n");
    EXPECT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
    const std::vector<std::string> log = log_records(read_file(box.log_path()));
    const std::string expected =
        "ERROR " + log_text::read_failed(path, FileError::from_errno(c.error)).text;
    EXPECT_NE(std::find(log.begin(), log.end(), expected), log.end())
        << expected << "\nlog:\n" << read_file(box.log_path());
  }
}

// A kernel or container that refuses the filter: the helper says so in its
// log and serves as before.
TEST(SyscallFilterBlackBox, HelperThatCannotInstallTheFilterLogsItAndServes) {
  REQUIRE_FILTER(!helper_wrapper().empty());
  Sandbox box(QF_BINARY_PATH, QF_SAMPLES_DIR);
  const ChildSetup setup{.env = {std::string("LD_PRELOAD=") + QF_PROBE_PATH,
                                 "QF_PROBE_REFUSE_NO_NEW_PRIVS=1"}};
  Helper helper;
  ASSERT_EQ(helper.start(box.binary(), box.dir(), setup), "");
  helper.send("1 INTF 1\n");
  ASSERT_EQ(helper.read_line(answer_timeout()), "1 INTF 1\r\n");
  const std::string status = read_file("/proc/" + std::to_string(helper.pid()) + "/status");
  EXPECT_EQ(status_field(status, "Seccomp"), "0");
  helper.send("2 QUIT\n");
  EXPECT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
  const std::vector<std::string> log = log_records(read_file(box.log_path()));
  const std::string expected =
      "ERROR " +
      make_log_message(LogKind::FilterNotInstalled,
                       {SyscallFilterError{"prctl(PR_SET_NO_NEW_PRIVS)", EINVAL}.describe()})
          .text;
  EXPECT_NE(std::find(log.begin(), log.end(), expected), log.end()) << expected;
}

}  // namespace
}  // namespace qf
