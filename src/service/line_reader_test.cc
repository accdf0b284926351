#include "src/service/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/interrupting_signal.h"
#include "testing/line_channel_text.h"

namespace qf {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 30s;

// A pipe whose ends close with it.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read_fd_ = fds[0];
      write_fd_ = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  // Owns two descriptors; copies would close them twice.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int read_fd() const { return read_fd_; }
  bool ok() const { return read_fd_ >= 0 && write_fd_ >= 0; }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t count = ::write(write_fd_, bytes.data(), bytes.size());
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
  }
  void close_write() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  void close_read() {
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = -1;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};


// Takes everything out of `receiver` up to and including the first outcome
// that is not a line.
std::vector<std::string> drain(LineReceiver& receiver) {
  std::vector<std::string> seen;
  for (;;) {
    const WaitOutcome outcome = wait_next_line(receiver, kPatience);
    seen.push_back(test::describe_wait_outcome(outcome));
    if (outcome.kind != WaitOutcomeKind::Line) return seen;
  }
}

// Runs the reader over `input` to its end on this thread while another
// thread writes the input, and only then looks at the channel: the reader
// must finish without the consumer taking anything out. Returns what the
// consumer sees up to the end-of-input signal and after it.
std::vector<std::string> read_through_reader(const std::string& input) {
  Pipe pipe;
  EXPECT_TRUE(pipe.ok());
  std::thread writer([&] {
    EXPECT_TRUE(pipe.write_all(input));
    pipe.close_write();
  });
  LineChannel channel = make_line_channel().value();
  run_line_reader(pipe.read_fd(), std::move(channel.sender));
  writer.join();
  std::vector<std::string> seen = drain(channel.receiver);
  // Nothing may follow the end signal, and the sender is released.
  seen.push_back(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)));
  return seen;
}

TEST(LineReader, CutsTrimsAndEndsInput) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      // Line ends.
      {"CR LF and LF", "a\r\nb\nc\r\n", {"Line:a", "Line:b", "Line:c"}},
      {"last line without LF", "one\ntwo", {"Line:one", "Line:two"}},
      {"no input at all", "", {}},
      // Trimming: both ends only, Unicode White_Space included.
      {"spaces and tabs", " \t1 FILE  a\tb \t\r\n", {"Line:1 FILE  a\tb"}},
      {"inner CR kept", "a\rb\n", {"Line:a\rb"}},
      {"no-break and ideographic space", "\u00a0x y\u3000\u2029\n", {"Line:x y"}},
      // Blank lines are lines, never the end of the input.
      {"blank lines", "one\n\n \t \r\nthree\n", {"Line:one", "Line:", "Line:", "Line:three"}},
      // Input that is not UTF-8 ends the input at that line.
      {"invalid byte", "ok\nbad \xff line\nnever\n", {"Line:ok"}},
      {"encoded surrogate", "ok\n\xed\xa0\x80\nnever\n", {"Line:ok"}},
      {"cut sequence at the end", "ok\n\xe2\x82", {"Line:ok"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = c.expected;
    expected.push_back("EndOfInput");
    expected.push_back("ReaderGone");
    EXPECT_EQ(read_through_reader(c.input), expected);
  }
}

// A line longer than the limit keeps its start, cut back to a whole
// character, and is followed by the next line as usual. UTF-8 is judged
// over the dropped bytes too, characters cut between reads included.
TEST(LineReader, KeepsTheStartOfAnOverlongLine) {
  const std::string full(kMaxLineBytes, 'a');
  const std::string almost(kMaxLineBytes - 1, 'a');
  std::string euros;  // 3-byte characters that 64 KiB reads cut in two
  for (int i = 0; i < 100000; ++i) euros += "\u20ac";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      {"exactly the limit is kept whole", full + "\r\nnext\n", {"Line:" + full, "Line:next"}},
      {"bytes beyond it dropped, the line end not counted",
       full + "0123456789\r\nnext\n",
       {"Line:" + full + " +10 dropped", "Line:next"}},
      {"a CR inside the dropped part is counted", full + "\r\r\n", {"Line:" + full + " +1 dropped"}},
      {"a character the limit cuts goes with the dropped bytes",
       almost + "\u00e9tail\n",
       {"Line:" + almost + " +6 dropped"}},
      {"characters cut between reads are judged whole",
       full + euros + "\nnext\n",
       {"Line:" + full + " +300000 dropped", "Line:next"}},
      {"kept start trimmed", " " + almost + "  \t \n", {"Line:" + almost + " +4 dropped"}},
      {"last line without LF", full + "xyz", {"Line:" + full + " +3 dropped"}},
      {"invalid byte in the dropped part ends the input", full + "x\xff\nnever\n", {}},
      {"line ends inside a dropped character", full + "\xe2\x82\nnever\n", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = c.expected;
    expected.push_back("EndOfInput");
    expected.push_back("ReaderGone");
    const std::vector<std::string> seen = read_through_reader(c.input);
    EXPECT_TRUE(seen == expected) << "saw " << seen.size() << " outcomes";
    for (std::size_t i = 0; i < std::min(seen.size(), expected.size()); ++i) {
      EXPECT_TRUE(seen[i] == expected[i]) << "outcome " << i << " has " << seen[i].size()
                                          << " bytes, ends \"" << seen[i].substr(seen[i].size() -
                                          std::min<std::size_t>(seen[i].size(), 24)) << "\"";
    }
  }
}

TEST(LineReader, ReadsAheadOfConsumerWithoutLosingLines) {
  constexpr int kLines = 50000;  // far more than a pipe holds
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < kLines; ++i) {
    input += std::to_string(i) + " INTF\r\n";
    expected.push_back("Line:" + std::to_string(i) + " INTF");
  }
  expected.push_back("EndOfInput");
  expected.push_back("ReaderGone");
  EXPECT_EQ(read_through_reader(input), expected);
}

TEST(LineReader, FailedReadEndsInput) {
  // Reading a directory fails with EISDIR.
  const int directory_fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory_fd, 0);
  LineChannel channel = make_line_channel().value();
  run_line_reader(directory_fd, std::move(channel.sender));
  ::close(directory_fd);
  EXPECT_EQ(drain(channel.receiver), std::vector<std::string>{"EndOfInput"});
}

TEST(LineReader, RetriesInterruptedReads) {
  // Without SA_RESTART a signal makes a blocked read fail with EINTR.
  const test::InterruptingSignal signal;
  ASSERT_TRUE(signal.installed());

  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  LineChannel channel = make_line_channel().value();
  std::thread reader(run_line_reader, pipe.read_fd(), std::move(channel.sender));
  signal.interrupt(reader.native_handle(), 5, 10ms);
  ASSERT_TRUE(pipe.write_all("after signals\n"));
  pipe.close_write();
  reader.join();
  EXPECT_EQ(drain(channel.receiver),
            (std::vector<std::string>{"Line:after signals", "EndOfInput"}));
}

// The consumer watches the reader's input and is woken by it together with
// the reader: no line may be missed or held back by that, whether the
// consumer was asleep when the line came, or awake, or saw input that only
// later became a whole line.
TEST(LineReader, ConsumerWatchingTheInputGetsEachLineAsItComes) {
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  LineChannel channel = make_line_channel(pipe.read_fd()).value();
  std::thread reader(run_line_reader, pipe.read_fd(), std::move(channel.sender));
  // A lost wake-up would still find each line, but only at the deadline.
  const auto waited_from = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) std::this_thread::sleep_for(1ms);
    const std::string text = "line " + std::to_string(i);
    if (i % 100 == 50) {
      // Half a line, then the rest well after the consumer stopped looking.
      ASSERT_TRUE(pipe.write_all(text.substr(0, 3)));
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(pipe.write_all(text.substr(3) + "\n"));
    } else {
      ASSERT_TRUE(pipe.write_all(text + "\n"));
    }
    ASSERT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)), "Line:" + text);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - waited_from, kPatience / 2);
  pipe.close_write();
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)), "EndOfInput");
  reader.join();
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)), "ReaderGone");
}

TEST(StartLineReader, ReadsStandardInputOnItsOwnThread) {
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  const int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(pipe.read_fd(), STDIN_FILENO), STDIN_FILENO);
  pipe.close_read();

  auto receiver = start_line_reader();
  ASSERT_TRUE(receiver.has_value()) << receiver.error();
  ASSERT_TRUE(pipe.write_all("1 INTF\n"));
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(*receiver, kPatience)), "Line:1 INTF");
  pipe.close_write();
  // Once the end signal is out the reader reads no more, so standard input
  // can be given back.
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(*receiver, kPatience)), "EndOfInput");
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(*receiver, kPatience)), "ReaderGone");
}

}  // namespace
}  // namespace qf
