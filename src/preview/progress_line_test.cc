/*
 * Drives a ProgressLine with a made-up clock and a string as its sink, so the timing is checked
 * without waiting. Both callbacks capture local variables by reference: the test moves `now`,
 * calls update or finish, then compares what was written.
 */
#include "src/preview/progress_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qf::preview {
namespace {

using std::chrono::milliseconds;

TEST(ProgressLine, ShowsOnlyAfterTheDelayAtMostEveryIntervalAndErasesItself) {
  std::chrono::steady_clock::time_point now{};
  std::string written;
  ProgressLine progress([&](std::string_view text) { written += text; }, [&] { return now; });

  struct Step {
    int at_ms;           // since the start
    std::size_t done;
    const char* wanted;  // what this update writes
  };
  // The times sit on both sides of each limit: 999 ms is too early and exactly 1000 ms shows the
  // line; 1099 is 99 ms after that, and 1100 is enough.
  const Step kSteps[] = {
      {0, 1, ""},
      {999, 2, ""},  // a quick run never shows a line
      {1000, 3, "\rpreviewed 3 of 40 messages"},
      {1099, 4, ""},  // too soon after the last one
      {1100, 5, "\rpreviewed 5 of 40 messages"},
      {5000, 40, "\rpreviewed 40 of 40 messages"},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.at_ms);
    now = std::chrono::steady_clock::time_point{} + milliseconds(step.at_ms);
    written.clear();
    progress.update(step.done, 40);
    EXPECT_EQ(written, step.wanted);
  }
  written.clear();
  progress.finish();
  EXPECT_EQ(written, "\r\x1b[K");
  written.clear();
  progress.finish();  // once erased, nothing more
  EXPECT_EQ(written, "");
}

TEST(ProgressLine, ARunThatEndsWithinTheDelayWritesNothing) {
  std::chrono::steady_clock::time_point now{};
  std::string written;
  ProgressLine progress([&](std::string_view text) { written += text; }, [&] { return now; });
  // At 500 ms update returns before it marks the line as shown, so finish has nothing to erase.
  now += milliseconds(500);
  progress.update(1, 1);
  progress.finish();
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace qf::preview
