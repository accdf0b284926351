#include "src/service/line_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace qf {
namespace {

// How long a consumer that saw input arrive looks for the line before it
// goes to sleep: the producer was woken by the same input and normally
// hands the line over within a few microseconds. A line that has not come
// by then (the producer was slow to run, or only part of a line arrived)
// wakes the consumer through the wake-up descriptor like any other.
constexpr auto kInputSpin = std::chrono::microseconds(200);

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Empties the wake-up counter, which is non-blocking: nothing to read is
// no error.
void drain_wake_up(int fd) {
  std::uint64_t count;
  ssize_t got;
  do {
    got = ::read(fd, &count, sizeof count);
  } while (got < 0 && errno == EINTR);
}

void signal_wake_up(int fd) {
  const std::uint64_t one = 1;
  ssize_t put;
  do {
    put = ::write(fd, &one, sizeof one);
  } while (put < 0 && errno == EINTR);
  // The only failure left, a full counter, still leaves it readable.
}

}  // namespace

// What travels through the channel: a line, or the end-of-input signal. The
// signal is an item of its own so that a blank line is never mistaken for it.
struct ChannelItem {
  bool end_of_input = false;
  std::string line;
  std::size_t dropped_bytes = 0;

  // What the item counts against kChannelByteLimit: a fixed share for the
  // queue's own memory, so that a flood of empty lines is bounded too.
  std::size_t cost() const { return sizeof(ChannelItem) + line.size(); }
};

// Shared by the two ends; every member but the two descriptors and
// `items_pushed_` is guarded by mutex_.
class LineChannelState {
 public:
  LineChannelState(int wake_fd, int producer_input)
      : wake_fd_(wake_fd), producer_input_(producer_input) {}
  ~LineChannelState() { ::close(wake_fd_); }
  // Shared through pointers by both ends; it never moves.
  LineChannelState(const LineChannelState&) = delete;
  LineChannelState& operator=(const LineChannelState&) = delete;

  bool push(ChannelItem item) {
    bool wake;
    {
      std::unique_lock lock(mutex_);
      if (queued_bytes_ >= kChannelByteLimit && !receiver_released_) {
        producer_waiting_ = true;
        room_.wait(lock, [this] {
          return queued_bytes_ < kChannelByteLimit || receiver_released_;
        });
        producer_waiting_ = false;
      }
      if (receiver_released_) return false;
      const std::size_t cost = item.cost();
      items_.push_back(std::move(item));
      queued_bytes_ += cost;
      items_pushed_.fetch_add(1, std::memory_order_release);
      wake = std::exchange(consumer_asleep_, false);
    }
    if (wake) signal_wake_up(wake_fd_);
    return true;
  }

  WaitOutcome pop_until(std::chrono::steady_clock::time_point deadline) {
    bool watch_input = producer_input_ >= 0;
    for (;;) {
      std::uint64_t pushed_before;
      {
        std::lock_guard lock(mutex_);
        if (auto outcome = take_locked()) return std::move(*outcome);
        pushed_before = items_pushed_.load(std::memory_order_relaxed);
        consumer_asleep_ = true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        std::lock_guard lock(mutex_);
        consumer_asleep_ = false;
        if (auto outcome = take_locked()) return std::move(*outcome);
        return {WaitOutcomeKind::Timeout, {}};
      }

      const auto left = std::chrono::ceil<std::chrono::nanoseconds>(deadline - now);
      const timespec limit{
          .tv_sec = static_cast<time_t>(left.count() / 1'000'000'000),
          .tv_nsec = static_cast<long>(left.count() % 1'000'000'000),
      };
      pollfd watched[2] = {{.fd = wake_fd_, .events = POLLIN, .revents = 0},
                           {.fd = producer_input_, .events = POLLIN, .revents = 0}};
      const int ready = ::ppoll(watched, watch_input ? 2 : 1, &limit, nullptr);
      if (ready < 0 && errno != EINTR) {
        // Out of kernel memory for the poll: look again in a millisecond.
        watch_input = false;
        sleep_a_little();
      }
      if (ready > 0 && watched[0].revents != 0) drain_wake_up(wake_fd_);
      if (ready > 0 && watch_input && watched[1].revents != 0) {
        {
          std::lock_guard lock(mutex_);
          consumer_asleep_ = false;
        }
        if (!await_push(pushed_before, std::min(deadline, std::chrono::steady_clock::now() +
                                                              kInputSpin))) {
          // Input that does not make a line in time (a partial line, a
          // producer that is not running) would keep poll returning at
          // once: the rest of this wait sleeps on the wake-up alone.
          watch_input = false;
        }
      }
    }
  }

  void release_sender() {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      sender_released_ = true;
      wake = std::exchange(consumer_asleep_, false);
    }
    if (wake) signal_wake_up(wake_fd_);
  }

  void release_receiver() {
    std::deque<ChannelItem> dropped;
    std::lock_guard lock(mutex_);
    receiver_released_ = true;
    // Nobody will take these out; free them now rather than with the last end.
    dropped.swap(items_);
    queued_bytes_ = 0;
    room_.notify_all();
  }

 private:
  // The next item's outcome, or ReaderGone, or nothing while the channel is
  // empty and its sender is still held. Call with mutex_ held.
  std::optional<WaitOutcome> take_locked() {
    if (!items_.empty()) {
      ChannelItem item = std::move(items_.front());
      items_.pop_front();
      queued_bytes_ -= item.cost();
      if (producer_waiting_ && queued_bytes_ < kChannelByteLimit) room_.notify_one();
      if (item.end_of_input) return WaitOutcome{WaitOutcomeKind::EndOfInput, {}};
      return WaitOutcome{WaitOutcomeKind::Line, std::move(item.line), item.dropped_bytes};
    }
    if (sender_released_) return WaitOutcome{WaitOutcomeKind::ReaderGone, {}};
    return std::nullopt;
  }

  // Looks, without sleeping, until `until` for an item pushed after the
  // count `pushed_before`. True when one came.
  bool await_push(std::uint64_t pushed_before, std::chrono::steady_clock::time_point until) {
    for (unsigned round = 0;; ++round) {
      if (items_pushed_.load(std::memory_order_acquire) != pushed_before) return true;
      if (round % 64 == 63 && std::chrono::steady_clock::now() >= until) return false;
      pause_briefly();
    }
  }

  static void sleep_a_little() {
    const timespec pause{.tv_sec = 0, .tv_nsec = 1'000'000};
    ::nanosleep(&pause, nullptr);
  }

  std::mutex mutex_;
  std::deque<ChannelItem> items_;
  // The sum of the queued items' cost; the producer waits on room_ while it
  // is at the limit.
  std::size_t queued_bytes_ = 0;
  std::condition_variable room_;
  bool producer_waiting_ = false;
  bool sender_released_ = false;
  bool receiver_released_ = false;
  // The consumer is in poll (or about to be) and must be woken through
  // wake_fd_ by the next push or by the sender's release.
  bool consumer_asleep_ = false;
  // Items pushed so far; read without the lock while the consumer looks
  // for a line it expects.
  std::atomic<std::uint64_t> items_pushed_ = 0;
  const int wake_fd_;
  const int producer_input_;
};

namespace {

// Gives an end its own pointer to the state whose last owner going away
// runs `release`. The release then follows the end's lifetime however it
// ends, including a defaulted move assignment that overwrites a live end.
template <void (LineChannelState::*release)()>
std::shared_ptr<LineChannelState> end_pointer(std::shared_ptr<LineChannelState> state) {
  if (!state) return nullptr;
  LineChannelState* raw = state.get();
  return std::shared_ptr<LineChannelState>(
      raw, [owner = std::move(state)](LineChannelState* s) { (s->*release)(); });
}

}  // namespace

LineSender::LineSender(std::shared_ptr<LineChannelState> state)
    : state_(end_pointer<&LineChannelState::release_sender>(std::move(state))) {}

LineSender::~LineSender() = default;

bool LineSender::send_line(std::string line, std::size_t dropped_bytes) {
  if (!state_) return false;
  return state_->push(
      {.end_of_input = false, .line = std::move(line), .dropped_bytes = dropped_bytes});
}

void LineSender::send_end_of_input() {
  if (!state_) return;
  static_cast<void>(state_->push({.end_of_input = true, .line = {}}));
}

LineReceiver::LineReceiver(std::shared_ptr<LineChannelState> state)
    : state_(end_pointer<&LineChannelState::release_receiver>(std::move(state))) {}

LineReceiver::~LineReceiver() = default;

WaitOutcome LineReceiver::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (!state_) return {WaitOutcomeKind::ReaderGone, {}};
  return state_->pop_until(deadline);
}

std::expected<LineChannel, std::string> make_line_channel(int producer_input) {
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto state = std::make_shared<LineChannelState>(wake_fd, producer_input);
  return LineChannel{.sender = LineSender(state), .receiver = LineReceiver(state)};
}

WaitOutcome wait_next_line(LineReceiver& receiver,
                           std::chrono::steady_clock::duration timeout) {
  return receiver.wait_until(std::chrono::steady_clock::now() + timeout);
}

}  // namespace qf
