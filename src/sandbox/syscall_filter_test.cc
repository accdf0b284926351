#include "src/sandbox/syscall_filter.h"

#include <errno.h>
#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/files.h"
#include "testing/forked.h"
#include "testing/require_filter.h"

namespace qf {
namespace {

std::string errno_name(int result) {
  if (result == 0) return "ok";
  if (errno == EPERM) return "EPERM";
  return "errno " + std::to_string(errno);
}

TEST(SyscallFilterTables, EveryNameIsAKernelCallListedOnce) {
  std::set<std::string> seen;
  auto check = [&](std::string_view name) {
    SCOPED_TRACE(std::string(name));
    // The filter passes over names it cannot resolve, so a misspelt name
    // would leave a call out without a word: every name must be one of
    // x86-64's, whatever machine builds the tests.
    EXPECT_NE(seccomp_syscall_resolve_name_arch(SCMP_ARCH_X86_64, std::string(name).c_str()),
              __NR_SCMP_ERROR);
    EXPECT_TRUE(seen.insert(std::string(name)).second) << "listed twice";
  };
  for (const AllowedCall& call : kAllowedCalls) check(call.name);
  for (std::string_view name : kForbiddenCalls) check(name);
}

// The names in the first column of the table under `heading` in the page.
std::vector<std::string> calls_in_table(const std::string& page, std::string_view heading) {
  std::vector<std::string> names;
  std::istringstream lines(page);
  bool in_section = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("## ")) in_section = line.substr(3) == heading;
    if (!in_section || !line.starts_with("| `")) continue;
    const std::size_t end = line.find('`', 3);
    if (end != std::string::npos) names.push_back(line.substr(3, end - 3));
  }
  return names;
}

TEST(SyscallFilterTables, DocumentationListsTheSameCalls) {
  const std::string page = test::read_file(std::string(QF_DOCS_DIR) + "/syscall-filter.md");
  std::vector<std::string> allowed;
  for (const AllowedCall& call : kAllowedCalls) allowed.emplace_back(call.name);
  const std::vector<std::string> forbidden(kForbiddenCalls.begin(), kForbiddenCalls.end());
  EXPECT_EQ(calls_in_table(page, "Allowed"), allowed);
  EXPECT_EQ(calls_in_table(page, "Forbidden"), forbidden);
}

TEST(SyscallFilter, ListedCallsWorkAndOthersFailWithEperm) {
  REQUIRE_FILTER(false);
  const std::string result = test::run_in_forked_child([] {
    // A thread started before the filter, as the reader thread is: it must
    // be confined too. It makes its call once the filter is in.
    int go[2];
    if (::pipe(go) != 0) return std::string("pipe failed");
    std::string thread_uname;
    std::thread other([&] {
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) return;
      utsname names{};
      thread_uname = errno_name(::uname(&names));
    });
    std::ostringstream out;
    const auto installed = install_syscall_filter();
    out << "installed " << (installed ? "ok" : installed.error().describe()) << "\n";
    [[maybe_unused]] ssize_t ignored = ::write(go[1], "x", 1);
    other.join();
    out << "uname on the other thread " << thread_uname << "\n";

    utsname names{};
    out << "uname " << errno_name(::uname(&names)) << "\n";
    rlimit limit{};
    out << "getrlimit " << errno_name(::getrlimit(RLIMIT_FSIZE, &limit)) << "\n";
    out << "setrlimit " << errno_name(::setrlimit(RLIMIT_FSIZE, &limit)) << "\n";
    const long own = ::syscall(SYS_tgkill, ::getpid(), ::gettid(), 0);
    out << "tgkill own " << errno_name(static_cast<int>(own)) << "\n";
    const long other_process = ::syscall(SYS_tgkill, ::getppid(), ::getppid(), 0);
    out << "tgkill other " << errno_name(static_cast<int>(other_process)) << "\n";
    // Nothing can undo or stack on the filter from inside.
    const auto again = install_syscall_filter();
    out << "again " << (again ? "ok" : again.error().describe()) << "\n";
    return out.str();
  });
  EXPECT_EQ(result,
            "installed ok\n"
            "uname on the other thread EPERM\n"
            "uname EPERM\n"
            "getrlimit ok\n"
            "setrlimit EPERM\n"
            "tgkill own ok\n"
            "tgkill other EPERM\n"
            "again prctl(PR_SET_NO_NEW_PRIVS): Operation not permitted (os error 1)\n");
}

TEST(SyscallFilter, ForbiddenCallsEndTheProcess) {
  REQUIRE_FILTER(false);
  struct Case {
    const char* call;
    std::function<void()> make;
  };
  const Case kCases[] = {
      {"execve",
       [] {
         char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
         ::execve("/bin/true", argv, environ);
       }},
      {"fork (clone)",
       [] {
         if (::fork() == 0) ::_exit(0);
       }},
      {"clone3", [] { ::syscall(SYS_clone3, nullptr, 0); }},
      {"socket", [] { ::socket(AF_UNIX, SOCK_STREAM, 0); }},
      {"ptrace", [] { ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }},
      // Arguments that would only fail if the call went through.
      {"mount", [] { ::syscall(SYS_mount, nullptr, nullptr, nullptr, 0, nullptr); }},
      {"bpf", [] { ::syscall(SYS_bpf, 0, nullptr, 0); }},
      {"io_uring_setup", [] { ::syscall(SYS_io_uring_setup, 1, nullptr); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.call);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // No core file from the kill lands in the test's folder.
      ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
      if (!install_syscall_filter()) ::_exit(3);
      c.make();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSYS);
  }
}

}  // namespace
}  // namespace qf
