#include "src/service/line_channel.h"

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/interrupting_signal.h"
#include "testing/line_channel_text.h"

namespace qf {
namespace {

using namespace std::chrono_literals;

// Long enough never to run out on a loaded machine: a test that should get
// an answer at once fails by timing out instead of hanging.
constexpr auto kPatience = 30s;


TEST(LineChannel, DeliversManyLinesInOrder) {
  LineChannel channel = make_line_channel().value();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(channel.sender.send_line("line " + std::to_string(i)));
  }
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)),
              "Line:line " + std::to_string(i));
  }
}

TEST(LineChannel, TimesOutOnEmptyChannelWithFreshDeadlineEachCall) {
  LineChannel channel = make_line_channel().value();
  constexpr auto kShort = 50ms;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kShort)), "Timeout");
    // Spurious wake-ups must not cut the wait short.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kShort);
  }
  // After timeouts the next call waits again and gets a line sent while it
  // waits; a deadline carried over from an earlier call would have expired.
  std::thread late_sender([&] {
    std::this_thread::sleep_for(kShort);
    channel.sender.send_line("late");
  });
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)), "Line:late");
  late_sender.join();
}

TEST(LineChannel, ReportsReaderGoneAtOnceWhenSenderReleased) {
  {
    LineChannel channel = make_line_channel().value();
    { LineSender released = std::move(channel.sender); }
    EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)), "ReaderGone");
    EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)), "ReaderGone");
  }
  {
    // The release wakes a consumer that is already waiting.
    LineChannel channel = make_line_channel().value();
    std::thread releaser([sender = std::move(channel.sender)]() mutable {
      std::this_thread::sleep_for(20ms);
      LineSender released = std::move(sender);
    });
    EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)), "ReaderGone");
    releaser.join();
  }
}

TEST(LineChannel, DeliversQueuedItemsBeforeReportingRelease) {
  struct Case {
    const char* name;
    bool end_of_input;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      {"released without end signal", false,
       {"Line:a", "Line:", "Line:c", "ReaderGone"}},
      // A blank line is an ordinary line; only the signal ends the input.
      {"end signal then released", true,
       {"Line:a", "Line:", "Line:c", "EndOfInput", "ReaderGone"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LineChannel channel = make_line_channel().value();
    {
      LineSender sender = std::move(channel.sender);
      sender.send_line("a");
      sender.send_line("");
      sender.send_line("c");
      if (c.end_of_input) sender.send_end_of_input();
    }
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      seen.push_back(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)));
    }
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(LineChannel, EndOfInputWhileSenderStillHeld) {
  LineChannel channel = make_line_channel().value();
  channel.sender.send_line("last");
  channel.sender.send_end_of_input();
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)), "Line:last");
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)), "EndOfInput");
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, 10ms)), "Timeout");
}

TEST(LineChannel, SlowConsumerGetsEveryLineFromOtherThreadOnceInOrder) {
  constexpr int kLines = 20000;
  LineChannel channel = make_line_channel().value();
  std::thread producer([sender = std::move(channel.sender)]() mutable {
    for (int i = 0; i < kLines; ++i) sender.send_line(std::to_string(i));
    sender.send_end_of_input();
  });
  for (int i = 0; i < kLines; ++i) {
    if (i % 5000 == 0) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)),
              "Line:" + std::to_string(i));
  }
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)), "EndOfInput");
  producer.join();
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)), "ReaderGone");
}

// A producer far ahead of its consumer waits once the channel holds its
// limit; every line still arrives once, in order, with its dropped count.
TEST(LineChannel, FullChannelHoldsTheProducerBackAndLosesNoLine) {
  constexpr int kLines = 10000;
  const std::string text(1000, 'x');  // kLines of these are far beyond the limit
  LineChannel channel = make_line_channel().value();
  std::atomic<int> sent = 0;
  std::thread producer([&text, &sent, sender = std::move(channel.sender)]() mutable {
    for (int i = 0; i < kLines; ++i) {
      sender.send_line(std::to_string(i) + text, static_cast<std::size_t>(i % 7));
      sent.store(i + 1);
    }
    sender.send_end_of_input();
  });
  // Time for the producer to run ahead as far as it may.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(sent.load(), static_cast<int>(kChannelByteLimit / text.size()) + 1);

  int received = 0;
  for (; received < kLines; ++received) {
    const std::string seen = test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience));
    const std::string dropped = received % 7 == 0 ? "" : " +" + std::to_string(received % 7) + " dropped";
    if (seen != "Line:" + std::to_string(received) + text + dropped) {
      ADD_FAILURE() << "line " << received << " came as " << seen.substr(0, 40);
      break;
    }
  }
  if (received == kLines) {
    EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)), "EndOfInput");
  }
  { LineReceiver released = std::move(channel.receiver); }  // frees the producer after a failure
  producer.join();
}

// A producer waiting for room is let go once the receiver is released.
TEST(LineChannel, ReleasedReceiverFreesAWaitingProducer) {
  LineChannel channel = make_line_channel().value();
  std::thread producer([sender = std::move(channel.sender)]() mutable {
    const std::string text(1000, 'x');
    while (sender.send_line(text)) {
    }
  });
  std::this_thread::sleep_for(100ms);  // by now the producer waits for room
  { LineReceiver released = std::move(channel.receiver); }
  producer.join();  // hangs if the release leaves the producer waiting
}

// A signal to the waiting thread (SIGHUP, say, when the log is rotated)
// interrupts its poll: the wait must go on to its deadline and still get a
// line sent after the signals.
TEST(LineChannel, SignalsNeitherEndAWaitEarlyNorLoseALine) {
  const test::InterruptingSignal signal;
  ASSERT_TRUE(signal.installed());
  LineChannel channel = make_line_channel().value();
  const pthread_t waiter = ::pthread_self();
  std::thread signaller([&] {
    signal.interrupt(waiter, 5, 10ms);
    channel.sender.send_line("after signals");
  });
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)),
            "Line:after signals");
  signaller.join();
  // And a wait that only ever sees signals lasts as long as it was asked to.
  std::thread interrupter([&] { signal.interrupt(waiter, 5, 10ms); });
  constexpr auto kShort = 100ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kShort)), "Timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShort);
  interrupter.join();
}

// Input on the watched descriptor that never becomes a line (nobody reads
// it here) must not end a wait early, and must not keep a line sent later,
// or the sender's release, from waking the consumer.
TEST(LineChannel, WatchedInputThatBringsNoLineChangesNoOutcome) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  LineChannel channel = make_line_channel(fds[0]).value();
  constexpr auto kShort = 50ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kShort)), "Timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShort);

  std::thread late([sender = std::move(channel.sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    sender.send_line("late");
    std::this_thread::sleep_for(20ms);
    LineSender released = std::move(sender);
  });
  // A lost wake-up would still find the line, but only at the deadline.
  const auto waited_from = std::chrono::steady_clock::now();
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)), "Line:late");
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(channel.receiver, kPatience)), "ReaderGone");
  EXPECT_LT(std::chrono::steady_clock::now() - waited_from, kPatience / 2);
  late.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LineChannel, SendLineFailsOnceReceiverReleased) {
  LineChannel channel = make_line_channel().value();
  EXPECT_TRUE(channel.sender.send_line("kept"));
  { LineReceiver released = std::move(channel.receiver); }
  EXPECT_FALSE(channel.sender.send_line("dropped"));
  channel.sender.send_end_of_input();  // must be harmless
}

TEST(LineChannel, MoveAssignmentOverALiveSenderReleasesIt) {
  LineChannel first = make_line_channel().value();
  LineChannel second = make_line_channel().value();
  LineSender sender = std::move(first.sender);
  sender = std::move(second.sender);
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(first.receiver, kPatience)), "ReaderGone");
  EXPECT_TRUE(sender.send_line("to second"));
  EXPECT_EQ(test::describe_wait_outcome(wait_next_line(second.receiver, kPatience)), "Line:to second");
}

}  // namespace
}  // namespace qf
