/*
 * Checks status_bytes against live processes: this one, read both with and without its number, and
 * a forked child that has ended. Exact sizes cannot be foreseen, so the tests compare figures with
 * each other and expect nullopt wherever no figure exists.
 */
#include "testing/process_status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

namespace qf::test {
namespace {

TEST(StatusBytes, ThisProcessHasPlausibleFigures) {
  const std::optional<std::size_t> rss = status_bytes("VmRSS");
  const std::optional<std::size_t> peak = status_bytes("VmHWM");
  ASSERT_TRUE(rss.has_value());
  ASSERT_TRUE(peak.has_value());
  EXPECT_GT(*rss, 0u);
  EXPECT_EQ(*rss % 1024, 0u) << "kB are turned into bytes";
  EXPECT_GE(*peak, *rss);
  // The same process by its number reads the same file.
  const std::optional<std::size_t> peak_by_pid = status_bytes(::getpid(), "VmHWM");
  ASSERT_TRUE(peak_by_pid.has_value());
  // The peak never falls while the process runs, but may grow between the two reads, hence no test
  // for equality.
  EXPECT_GE(*peak_by_pid, *peak);
}

TEST(StatusBytes, AbsentFieldsAreNoFigure) {
  struct Case {
    std::string_view field;
    const char* why;
  };
  const Case cases[] = {
      {"VmNothing", "no such line"},
      {"VmHW", "only the start of a field's name"},
      {"VmHWM:", "the colon is not part of the name"},
      {"Name", "a line whose value is not a figure in kB"},
      {"", "no name at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(status_bytes(c.field), std::nullopt);
    EXPECT_EQ(status_bytes(::getpid(), c.field), std::nullopt);
  }
}

TEST(StatusBytes, ProcessThatIsGoneHasNoFigure) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and buffered output the child copied from the test process.
  if (child == 0) ::_exit(0);
  int status = 0;
  // Until it is reaped, an ended child stays a zombie with its /proc entry; waiting makes the
  // number truly gone.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status_bytes(child, "VmRSS"), std::nullopt);
  EXPECT_EQ(status_bytes(0, "VmRSS"), std::nullopt);
  EXPECT_EQ(status_bytes(-1, "VmRSS"), std::nullopt);
}

}  // namespace
}  // namespace qf::test
