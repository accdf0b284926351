// Black-box tests of log rotation on the quillon-filter executable: another
// program renames or removes the log between two commands, or sends SIGHUP,
// and the helper goes on logging at its path without losing or repeating a
// line, while the mail server sees nothing of it.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/helper_process.h"

namespace {

using namespace qf::test;
namespace fs = std::filesystem;

constexpr std::string_view kBanner =
    "vantle Quillon Filter v" QF_VERSION " \u2014 Quorvel Software GmbH, Berlin "
    "(https://quorvel.example)";

const fs::path kSamplesDir = QF_SAMPLES_DIR;

// Writing to a helper that has ended must fail with EPIPE, not kill the
// test process.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Everything in the file open on `fd`, from its start.
std::string read_descriptor(int fd) {
  std::string text;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

// The log's records with the sandbox's folder written as "%T", so that the
// logs of two sandboxes compare.
std::vector<std::string> records_of(const Sandbox& box, std::string_view text) {
  return log_records(replace_all(std::string(text), box.dir().string(), "%T"));
}

// Waits until `helper` has taken SIGHUP off its pending sets, that is until
// a thread of it runs the handler. Returns false when the helper ended or
// that does not happen in time.
bool wait_until_hangup_taken(Helper& helper) {
  const Clock::time_point deadline = Clock::now() + answer_timeout();
  const std::string status_path = "/proc/" + std::to_string(helper.pid()) + "/status";
  while (helper.running() && Clock::now() < deadline) {
    std::ifstream status(status_path);
    bool pending = false;
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
      const unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
      if (mask & (1ULL << (SIGHUP - 1))) pending = true;
    }
    if (!pending) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class LogRotation : public ::testing::Test {
 protected:
  // Starts the helper of `box`.
  void start(Helper& helper, const Sandbox& box) {
    ASSERT_EQ(helper.start(box.binary(), box.dir(), {}), "");
  }

  // Sends one command line ("%T" expanded) and returns its answer.
  static std::string ask(Helper& helper, const Sandbox& box, std::string_view line) {
    helper.send(box.expand(line) + "\n");
    return helper.read_line(answer_timeout());
  }
};

TEST_F(LogRotation, NextCommandLogsIntoANewFileAtThePath) {
  const std::string kBefore[] = {"1 INTF", "2 FILE %T/queue/msg0001.qf"};
  const std::string kAfter[] = {"3 FILE %T/queue/msg0002.qf", "4 QUIT"};
  const std::string kAnswers = "1 INTF 1\r\n2 OK\r\n3 OK\r\n4 OK\r\n";
  const auto prepare = [](const Sandbox& box) {
    box.write_config(read_file(kSamplesDir / "quillon-filter.cfg") + "\nlog_dir=%T/logs\n");
    box.add_sample("msg0001.qf", "queue/msg0001.qf");
    box.add_sample("msg0002.qf", "queue/msg0002.qf");
  };

  // The same session without a rotation: every line that must be kept.
  Sandbox reference_box(QF_BINARY_PATH, kSamplesDir);
  prepare(reference_box);
  std::vector<std::string> reference;
  {
    Helper helper;
    start(helper, reference_box);
    std::string answers;
    for (const auto* lines : {&kBefore, &kAfter}) {
      for (const std::string& line : *lines) answers += ask(helper, reference_box, line);
    }
    EXPECT_EQ(answers, kAnswers);
    ASSERT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
    reference = records_of(reference_box, read_file(reference_box.path("logs/quillon-filter.log")));
  }
  ASSERT_GT(reference.size(), 5u);

  struct Case {
    const char* what;
    std::function<void(const Sandbox&)> rotate;
  };
  const Case kCases[] = {
      {"renamed",
       [](const Sandbox& box) {
         fs::rename(box.path("logs/quillon-filter.log"), box.path("logs/quillon-filter.log.1"));
       }},
      {"removed", [](const Sandbox& box) { fs::remove(box.path("logs/quillon-filter.log")); }},
      {"removed with its folder", [](const Sandbox& box) { fs::remove_all(box.path("logs")); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Sandbox box(QF_BINARY_PATH, kSamplesDir);
    prepare(box);
    const fs::path log = box.path("logs/quillon-filter.log");
    Helper helper;
    start(helper, box);
    std::string answers;
    for (const std::string& line : kBefore) answers += ask(helper, box, line);
    // Every line of the commands before is in the file once they are
    // answered. The descriptor keeps even a removed file readable.
    const qf::UniqueFd first_file(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(first_file.valid());
    c.rotate(box);
    for (const std::string& line : kAfter) answers += ask(helper, box, line);
    EXPECT_EQ(answers, kAnswers);
    ASSERT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
    EXPECT_EQ(helper.stderr_text(), "");

    const std::vector<std::string> first = records_of(box, read_descriptor(first_file.get()));
    const std::vector<std::string> second = records_of(box, read_file(log));
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front(), "INFO IN: " + kAfter[0]);
    std::vector<std::string> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(both, reference);
  }
}

TEST_F(LogRotation, HangupMovesTheNextLineToANewFileAtThePath) {
  Sandbox box(QF_BINARY_PATH, kSamplesDir);
  Helper helper;
  start(helper, box);
  ASSERT_EQ(ask(helper, box, "1 INTF"), "1 INTF 1\r\n");
  fs::rename(box.log_path(), box.path("quillon-filter.log.1"));
  ASSERT_EQ(::kill(helper.pid(), SIGHUP), 0);
  ASSERT_TRUE(wait_until_hangup_taken(helper));
  // No command follows: only the signal can move the last line.
  helper.close_stdin();
  EXPECT_EQ(helper.read_to_end(exit_timeout()), "");
  EXPECT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
  EXPECT_EQ(log_records(read_file(box.path("quillon-filter.log.1"))),
            (std::vector<std::string>{"INFO " + std::string(kBanner), "INFO IN: 1 INTF"}));
  EXPECT_EQ(log_records(read_file(box.log_path())),
            std::vector<std::string>{"INFO stdin closed, exiting"});
}

TEST_F(LogRotation, HangupLeavesTheHelperRunningAndAnswering) {
  Sandbox box(QF_BINARY_PATH, kSamplesDir);
  Helper helper;
  start(helper, box);
  ASSERT_EQ(ask(helper, box, "1 INTF"), "1 INTF 1\r\n");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::kill(helper.pid(), SIGHUP), 0);
    ASSERT_TRUE(wait_until_hangup_taken(helper));
  }
  EXPECT_TRUE(helper.running());
  EXPECT_EQ(ask(helper, box, "2 INTF"), "2 INTF 1\r\n");
  EXPECT_EQ(ask(helper, box, "3 QUIT"), "3 OK\r\n");
  EXPECT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
  EXPECT_EQ(helper.stderr_text(), "");
  // Nothing was moved, so the signals changed nothing in the log.
  EXPECT_EQ(log_records(read_file(box.log_path())),
            (std::vector<std::string>{"INFO " + std::string(kBanner), "INFO IN: 1 INTF",
                                      "INFO IN: 2 INTF", "INFO IN: 3 QUIT",
                                      "INFO QUIT received, exiting"}));
  EXPECT_EQ(folder_entries(box.dir()),
            (std::vector<std::string>{"quillon-filter", "quillon-filter.cfg",
                                      "quillon-filter.log"}));
}

}  // namespace
