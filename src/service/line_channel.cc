#include "src/service/line_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace qf {

// What travels through the channel: a line, or the end-of-input signal. The
// signal is an item of its own so that a blank line is never mistaken for it.
struct ChannelItem {
  bool end_of_input = false;
  std::string line;
};

// Shared by the two ends; every member is guarded by mutex_.
class LineChannelState {
 public:
  LineChannelState() = default;
  // Shared through pointers by both ends; it never moves.
  LineChannelState(const LineChannelState&) = delete;
  LineChannelState& operator=(const LineChannelState&) = delete;

  bool push(ChannelItem item) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_released_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  WaitOutcome pop_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline,
                      [this] { return !items_.empty() || sender_released_; });
    if (!items_.empty()) {
      ChannelItem item = std::move(items_.front());
      items_.pop_front();
      if (item.end_of_input) return {WaitOutcomeKind::EndOfInput, {}};
      return {WaitOutcomeKind::Line, std::move(item.line)};
    }
    if (sender_released_) return {WaitOutcomeKind::ReaderGone, {}};
    return {WaitOutcomeKind::Timeout, {}};
  }

  void release_sender() {
    {
      std::lock_guard lock(mutex_);
      sender_released_ = true;
    }
    ready_.notify_one();
  }

  void release_receiver() {
    std::deque<ChannelItem> dropped;
    std::lock_guard lock(mutex_);
    receiver_released_ = true;
    // Nobody will take these out; free them now rather than with the last end.
    dropped.swap(items_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ChannelItem> items_;
  bool sender_released_ = false;
  bool receiver_released_ = false;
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

bool LineSender::send_line(std::string line) {
  if (!state_) return false;
  return state_->push({.end_of_input = false, .line = std::move(line)});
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

LineChannel make_line_channel() {
  auto state = std::make_shared<LineChannelState>();
  return LineChannel{.sender = LineSender(state), .receiver = LineReceiver(state)};
}

WaitOutcome wait_next_line(LineReceiver& receiver,
                           std::chrono::steady_clock::duration timeout) {
  return receiver.wait_until(std::chrono::steady_clock::now() + timeout);
}

}  // namespace qf
