#include "src/service/service.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "testing/log_capture.h"

namespace qf {
namespace {

using K = WaitOutcomeKind;

// Drives run_service with a scripted input, a peer that records answers
// and FILE calls and the log lines between them, in the order they came.
TEST(RunService, EndsAsTheInputAndTheAnswersDecide) {
  struct Case {
    const char* label;
    std::vector<WaitOutcome> script;
    bool writes_fail;
    bool file_breaks;          // process_file reports an internal error
    bool first_answer_throws;  // as when memory for the answer runs out
    std::vector<std::string> transcript;
    int status;
    std::size_t inputs_taken;  // nothing after the end is waited for
  };
  const Case kCases[] = {
      {"keepalive after each timeout, lines answered, then end of input",
       {{K::Timeout, ""}, {K::Line, "1 INTF"}, {K::Timeout, ""}, {K::Line, "2 FILE /q/a"},
        {K::EndOfInput, ""}, {K::Line, "3 INTF"}},
       false,
       false,
       false,
       {"out:* keepalive", "log:INFO IN: 1 INTF", "out:1 INTF 1", "out:* keepalive",
        "log:INFO IN: 2 FILE /q/a", "file:/q/a", "out:2 OK", "log:INFO stdin closed, exiting"},
       0,
       5},
      {"a failed answer is passed over, a failed keepalive ends the service",
       {{K::Line, "1 INTF"}, {K::Timeout, ""}, {K::Line, "2 INTF"}},
       true,
       false,
       false,
       {"log:INFO IN: 1 INTF", "out:1 INTF 1", "out:* keepalive"},
       0,
       2},
      {"QUIT is answered and ends the service",
       {{K::Line, "1 QUIT"}, {K::Line, "2 INTF"}},
       false,
       false,
       false,
       {"log:INFO IN: 1 QUIT", "out:1 OK", "log:INFO QUIT received, exiting"},
       0,
       1},
      {"an internal error ends with its status, the line unanswered",
       {{K::Line, "1 FILE /q/a"}, {K::Line, "2 INTF"}},
       false,
       true,
       false,
       {"log:INFO IN: 1 FILE /q/a", "file:/q/a"},
       kInternalErrorStatus,
       1},
      {"a failed allocation passes over the line in hand, not the service",
       {{K::Line, "1 INTF"}, {K::Line, "2 INTF"}, {K::EndOfInput, ""}},
       false,
       false,
       true,
       {"log:INFO IN: 1 INTF", "out:1 INTF 1", "log:INFO IN: 2 INTF", "out:2 INTF 1",
        "log:INFO stdin closed, exiting"},
       0,
       3},
      {"the reader gone ends the service without a word",
       {{K::ReaderGone, ""}, {K::Line, "1 INTF"}},
       false,
       false,
       false,
       {},
       0,
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    test::ScopedLogCapture log;
    std::vector<std::string> transcript;
    std::size_t lines_taken = 0;
    const auto take_log_lines = [&] {
      const std::vector<std::string> lines = log.lines();
      // log.lines() gives the lines captured so far, so copying starts at lines_taken; starting at
      // 0 would repeat the earlier ones.
      for (std::size_t i = lines_taken; i < lines.size(); ++i) transcript.push_back("log:" + lines[i]);
      lines_taken = lines.size();
    };
    std::size_t inputs_taken = 0;
    bool first_answer = true;
    const NextInput next_input = [&] {
      // Past the end of the script the reader counts as gone, so a loop that missed its stop still
      // ends and fails the count below. The first case, for example, has six entries and must stop
      // after five.
      if (inputs_taken == c.script.size()) return WaitOutcome{K::ReaderGone, ""};
      return c.script[inputs_taken++];
    };
    const ProtocolPeer peer{
        .write_line =
            [&](std::string_view text) {
              take_log_lines();
              transcript.push_back("out:" + std::string(text));
              // std::exchange clears the flag, so only the first answer of a case throws. The
              // answer is in the transcript by then, which is why "out:1 INTF 1" is expected
              // although the write failed.
              if (c.first_answer_throws && std::exchange(first_answer, false)) {
                throw std::bad_alloc();
              }
              return !c.writes_fail;
            },
        .process_file =
            [&](std::string_view path) -> std::expected<void, std::string> {
              take_log_lines();
              transcript.push_back("file:" + std::string(path));
              // run_service passes this text to report_internal_error, so it goes to standard
              // error and leaves no entry in the transcript.
              if (c.file_breaks) return std::unexpected("pattern broken");
              return {};
            },
    };

    const int status = run_service(next_input, peer);
    // Lines logged after the last answer, such as "stdin closed, exiting", have no later peer call
    // to collect them.
    take_log_lines();
    EXPECT_EQ(transcript, c.transcript);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(inputs_taken, c.inputs_taken);
  }
}

}  // namespace
}  // namespace qf
