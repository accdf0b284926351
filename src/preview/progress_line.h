// A progress line for a run that takes a while, on a terminal: nothing in
// the first second, then "previewed 523 of 2000 messages" written over
// itself at most ten times a second, and erased at the end so that what
// follows starts on a clean line. The caller decides whether the stream is
// a terminal. Not thread-safe: one per run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace qf::preview {

class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(std::string_view)>;

  // How long a run goes before the line shows, and how often it changes.
  static constexpr std::chrono::milliseconds kDelay{1000};
  static constexpr std::chrono::milliseconds kInterval{100};

  // Starts the run's clock now. Writes go to `sink`.
  explicit ProgressLine(Sink sink, Clock clock = std::chrono::steady_clock::now);

  // Shows "previewed DONE of TOTAL messages" once the run is older than
  // kDelay and the line is older than kInterval.
  void update(std::size_t done, std::size_t total);

  // Erases the line, if it was shown.
  void finish();

 private:
  Sink sink_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_{};
  bool shown_ = false;
};

}  // namespace qf::preview
