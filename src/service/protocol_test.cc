#include "src/service/protocol.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "testing/log_capture.h"
#include "shared/src/log/logger.h"

namespace qf {
namespace {

TEST(CutProtocolLine, CutsAtSpacesIntoAtMostThreeTokens) {
  struct Case {
    const char* line;
    const char* sequence;
    const char* command;
    const char* argument;
    bool has_command;
  };
  const Case kCases[] = {
      {"1 FILE /q/a b  c ", "1", "FILE", "/q/a b  c ", true},  // argument kept whole
      {"1 INTF", "1", "INTF", "", true},
      {"1 INTF ", "1", "INTF", "", true},
      {"1  FILE /q/a", "1", "", "FILE /q/a", true},  // two spaces: empty command
      {"1 FILE  /q/a", "1", "FILE", " /q/a", true},  // trimmed later, not here
      {"1 ", "1", "", "", true},
      // Only U+0020 separates.
      {"1\tFILE /q/a", "1\tFILE", "/q/a", "", true},
      {"1\tINTF", "1\tINTF", "", "", false},
      {"1\u00a0INTF", "1\u00a0INTF", "", "", false},
      {"QUIT", "QUIT", "", "", false},
      {"", "", "", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const ProtocolTokens tokens = cut_protocol_line(c.line);
    EXPECT_EQ(tokens.sequence, c.sequence);
    EXPECT_EQ(tokens.command, c.command);
    EXPECT_EQ(tokens.argument, c.argument);
    EXPECT_EQ(tokens.has_command, c.has_command);
  }
}

// Runs handle_protocol_line with a peer that records its answers and FILE
// calls, interleaved with the log lines written so far, so that a test sees
// what happened in which order.
class HandleProtocolLineTest : public ::testing::Test {
 protected:
  struct Run {
    std::expected<LineVerdict, std::string> verdict;
    std::vector<std::string> transcript;
  };

  Run run(std::string_view line, std::size_t dropped_bytes = 0) {
    const ProtocolPeer peer{
        .write_line =
            [this](std::string_view text) {
              take_log_lines();
              transcript_.push_back("out:" + std::string(text));
              return write_succeeds_;
            },
        .process_file =
            [this](std::string_view path) {
              take_log_lines();
              transcript_.push_back("file:" + std::string(path));
              if (file_breaks_) return std::expected<void, std::string>(std::unexpect, "broken");
              return std::expected<void, std::string>();
            },
    };
    transcript_.clear();
    auto verdict = handle_protocol_line(line, peer, dropped_bytes);
    take_log_lines();
    return {std::move(verdict), transcript_};
  }

  bool write_succeeds_ = true;
  bool file_breaks_ = false;  // process_file reports an internal error

 private:
  // Moves the log lines written since the last look into the transcript as
  // "log:LEVEL message", without their timestamps.
  void take_log_lines() {
    const std::vector<std::string> lines = log_.lines();
    for (std::size_t i = lines_taken_; i < lines.size(); ++i) {
      transcript_.push_back("log:" + lines[i]);
    }
    lines_taken_ = lines.size();
  }

  test::ScopedLogCapture log_{4};  // DEBUG lets every line through
  std::size_t lines_taken_ = 0;
  std::vector<std::string> transcript_;
};

TEST_F(HandleProtocolLineTest, LogsAnswersAndProcessesInOrder) {
  using V = LineVerdict;
  struct Case {
    std::string line;
    std::vector<std::string> after_in;  // what follows the "IN:" log line
    LineVerdict verdict;
  };
  const Case kCases[] = {
      // INTF in any case, with or without an argument.
      {"1 INTF", {"out:1 INTF 1"}, V::Continue},
      {"0042 intf 3 extra words", {"out:0042 INTF 1"}, V::Continue},
      // The sequence token comes back byte for byte.
      {"x-Y.z/09 iNtF", {"out:x-Y.z/09 INTF 1"}, V::Continue},
      {"\u00e9t\u00e9#1 INTF", {"out:\u00e9t\u00e9#1 INTF 1"}, V::Continue},
      // FILE: the trimmed path is processed, then answered.
      {"7 FILE /q/msg 1.eml", {"file:/q/msg 1.eml", "out:7 OK"}, V::Continue},
      {"7 file  /q/a.eml", {"file:/q/a.eml", "out:7 OK"}, V::Continue},
      {"7 FILE \u00a0/q/a.eml\t\u2003", {"file:/q/a.eml", "out:7 OK"}, V::Continue},
      {"8 FILE", {"file:", "out:8 OK"}, V::Continue},
      {"8 FILE  ", {"file:", "out:8 OK"}, V::Continue},
      // Anything else is answered OK and does nothing.
      {"4 NOOP", {"out:4 OK"}, V::Continue},
      {"4 INTFX", {"out:4 OK"}, V::Continue},
      {"5  FILE /q/a.eml", {"out:5 OK"}, V::Continue},  // empty command
      {"5\tFILE /q/a.eml", {"out:5\tFILE OK"}, V::Continue},  // tab is no separator
      // No space: logged, not answered.
      {"5\tINTF", {}, V::Continue},
      {"QUIT", {}, V::Continue},
      {"", {}, V::Continue},
      // Upper-casing uses the full Unicode mapping, language-independent.
      {"6 \ufb01le /q/c.eml", {"file:/q/c.eml", "out:6 OK"}, V::Continue},  // U+FB01
      {"6 \u0131ntf", {"out:6 INTF 1"}, V::Continue},  // dotless i
      {"6 F\u0130LE /q/c.eml", {"out:6 OK"}, V::Continue},  // dotted capital I stays
      // QUIT: answered, then logged.
      {"3 quit now please", {"out:3 OK", "log:INFO QUIT received, exiting"}, V::Quit},
      {"3 QUIT", {"out:3 OK", "log:INFO QUIT received, exiting"}, V::Quit},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("line: \"" + c.line + "\"");
    std::vector<std::string> expected = {"log:INFO IN: " + c.line};
    expected.insert(expected.end(), c.after_in.begin(), c.after_in.end());
    const Run result = run(c.line);
    EXPECT_EQ(result.transcript, expected);
    EXPECT_EQ(result.verdict, c.verdict);
  }
}

TEST_F(HandleProtocolLineTest, FailedAnswerIsPassedOver) {
  write_succeeds_ = false;
  const Run file = run("1 FILE /q/a.eml");
  EXPECT_EQ(file.transcript, (std::vector<std::string>{"log:INFO IN: 1 FILE /q/a.eml",
                                                        "file:/q/a.eml", "out:1 OK"}));
  EXPECT_EQ(file.verdict, LineVerdict::Continue);
  const Run quit = run("2 QUIT");
  EXPECT_EQ(quit.transcript, (std::vector<std::string>{"log:INFO IN: 2 QUIT", "out:2 OK",
                                                        "log:INFO QUIT received, exiting"}));
  EXPECT_EQ(quit.verdict, LineVerdict::Quit);
}

// The kept start of an overlong line is answered like any line; its log
// line says how much was dropped. A cut FILE line's path may be cut too,
// so no file is processed for it.
TEST_F(HandleProtocolLineTest, CutLineIsLoggedWithTheBytesDropped) {
  EXPECT_EQ(run("7 FILE /q/a", 70000).transcript,
            (std::vector<std::string>{
                "log:WARN IN, 70000 bytes dropped beyond the line limit: 7 FILE /q/a",
                "out:7 OK"}));
  EXPECT_EQ(run("8 INTF", 70000).transcript,
            (std::vector<std::string>{
                "log:WARN IN, 70000 bytes dropped beyond the line limit: 8 INTF",
                "out:8 INTF 1"}));
}

// A broken program ends the service without answering the line in hand;
// nothing more is logged for it, and its text comes back to the caller.
TEST_F(HandleProtocolLineTest, InternalErrorOfAFileIsNotAnswered) {
  file_breaks_ = true;
  const Run file = run("1 FILE /q/a.eml");
  EXPECT_EQ(file.transcript,
            (std::vector<std::string>{"log:INFO IN: 1 FILE /q/a.eml", "file:/q/a.eml"}));
  EXPECT_EQ(file.verdict, (std::expected<LineVerdict, std::string>(std::unexpect, "broken")));
}

TEST(WriteProtocolLine, WritesTextAndCrLf) {
  const std::string long_text(1024 * 1024, 'k');
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(100);
    ::close(fds[1]);
    const bool ok = write_protocol_line("7 INTF 1") && write_protocol_line("") &&
                    write_protocol_line(long_text);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string written;
  char buffer[65536];
  for (ssize_t count; (count = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    ASSERT_GT(count, 0);
    written.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(written == "7 INTF 1\r\n\r\n" + long_text + "\r\n")
      << "wrote " << written.size() << " bytes, starting \"" << written.substr(0, 20)
      << "\"";
}

TEST(WriteProtocolLine, FailsOnceTheReadingEndIsGone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As the program does at start-up, so the write fails with EPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    if (::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(100);
    ::close(fds[1]);
    ::_exit(write_protocol_line("* keepalive") ? 1 : 0);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: write reported success";
}

}  // namespace
}  // namespace qf
