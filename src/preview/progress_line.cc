#include "src/preview/progress_line.h"

#include <string>
#include <utility>

namespace qf::preview {

ProgressLine::ProgressLine(Sink sink, Clock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)), start_(clock_()) {}

void ProgressLine::update(std::size_t done, std::size_t total) {
  const auto now = clock_();
  if (now - start_ < kDelay || (shown_ && now - last_ < kInterval)) return;
  // The counts only grow, so each line covers the one before it.
  sink_("\rpreviewed " + std::to_string(done) + " of " + std::to_string(total) + " messages");
  shown_ = true;
  last_ = now;
}

void ProgressLine::finish() {
  if (!std::exchange(shown_, false)) return;
  sink_("\r\x1b[K");
}

}  // namespace qf::preview
