// The line channel between the input reader thread (the one producer) and
// the main thread (the one consumer): a first-in first-out queue of lines
// plus a separate end-of-input signal, with a timed wait on the monotonic
// clock. The queue holds a few MiB at most: beyond that the producer waits
// for the consumer, so input sent without reading the answers costs no
// more memory than that.
//
// A waiting consumer sleeps in poll(2) on a wake-up descriptor that the
// producer signals, and, when the channel was made with the descriptor the
// producer reads from, on that descriptor too. Input arriving then wakes
// both threads at once, so the consumer is already running when its line
// comes, instead of being woken only after the producer has read it: on an
// idle machine that second wake-up costs as much as the whole round trip
// through the pipe.
//
// LineSender and LineReceiver may be used from different threads; each end
// is meant for one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace qf {

inline constexpr std::chrono::seconds kKeepaliveInterval{5};

// While the lines waiting in the channel hold this much or more (each
// line's text and a fixed share for its bookkeeping), send_line waits.
inline constexpr std::size_t kChannelByteLimit = 4 * 1024 * 1024;

// What wait_next_line reports.
enum class WaitOutcomeKind { Line, EndOfInput, Timeout, ReaderGone };

struct WaitOutcome {
  WaitOutcomeKind kind;
  std::string line;  // the text, for Line only
  // For Line: how many bytes of the input line were dropped beyond its kept
  // start (0 for a line kept whole).
  std::size_t dropped_bytes = 0;
};

class LineChannelState;

// The producing end. Releasing it (destruction) tells the consumer that no
// more input comes; anything already sent is still delivered first.
class LineSender {
 public:
  explicit LineSender(std::shared_ptr<LineChannelState> state);
  ~LineSender();
  LineSender(LineSender&&) noexcept = default;
  LineSender& operator=(LineSender&&) noexcept = default;
  // One producer: copies would make "sender released" ambiguous.
  LineSender(const LineSender&) = delete;
  LineSender& operator=(const LineSender&) = delete;

  // Queues a line, with the count of bytes that were dropped from it, after
  // waiting while the channel holds kChannelByteLimit bytes or more.
  // Returns false when the receiving end is gone and the line was dropped.
  // Throws std::bad_alloc when the queue cannot grow.
  bool send_line(std::string line, std::size_t dropped_bytes = 0);
  // Queues the end-of-input signal (waiting like send_line); nothing should
  // be sent after it.
  void send_end_of_input();

 private:
  std::shared_ptr<LineChannelState> state_;
};

// The consuming end.
class LineReceiver {
 public:
  explicit LineReceiver(std::shared_ptr<LineChannelState> state);
  ~LineReceiver();
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&&) noexcept = default;
  LineReceiver(const LineReceiver&) = delete;
  LineReceiver& operator=(const LineReceiver&) = delete;

  // Waits until `deadline` for the next item. See wait_next_line.
  WaitOutcome wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<LineChannelState> state_;
};

struct LineChannel {
  LineSender sender;
  LineReceiver receiver;
};

// Returns a new channel's two ends, or why its wake-up descriptor could not
// be made. `producer_input`, when not -1, is the descriptor the producer
// reads its lines from: a waiting consumer watches it as well (it never
// reads it), and once it sees input there, it looks for the line for a
// moment without sleeping.
[[nodiscard]] std::expected<LineChannel, std::string> make_line_channel(int producer_input = -1);

// Waits at most `timeout` (a fresh limit each call, on the monotonic clock)
// and returns Line with the next text, EndOfInput when the end-of-input
// signal comes next, ReaderGone at once when the channel is empty and its
// sender was released without that signal, or Timeout.
WaitOutcome wait_next_line(LineReceiver& receiver,
                           std::chrono::steady_clock::duration timeout = kKeepaliveInterval);

}  // namespace qf
