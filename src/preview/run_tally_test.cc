#include "src/preview/run_tally.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf::preview {
namespace {

// Each message counts once per kind, however often it has it; the first
// few messages are the examples; most messages first, ties in the order
// first met.
TEST(KindTally, CountsMessagesPerKindWithTheFirstFewAsExamples) {
  KindTally tally;
  const Problem a = plain_problem("a"), b = plain_problem("b");
  tally.add("m1", std::vector<Problem>{a, a, b});
  tally.add("m2", std::vector<Problem>{b});
  for (int i = 3; i <= 6; ++i) tally.add("m" + std::to_string(i), std::vector<Problem>{b});
  tally.add("m7", std::vector<Problem>{plain_problem("c")});
  const std::vector<KindCount> kinds = tally.sorted();
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[0].kind, "b");
  EXPECT_EQ(kinds[0].messages, 6u);
  EXPECT_EQ(kinds[0].examples, (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(kinds[1].kind, "a");
  EXPECT_EQ(kinds[1].messages, 1u);
  EXPECT_EQ(kinds[2].kind, "c");
  EXPECT_EQ(tally.untallied_messages(), 0u);
}

// A folder of messages that each bring a kind of their own cannot make
// the tally grow past its bound: the rest are counted, not kept.
TEST(KindTally, KeepsAtMostItsBoundOfKinds) {
  KindTally tally;
  for (std::size_t i = 0; i < kTalliedKinds + 5; ++i) {
    tally.add("m", std::vector<Problem>{plain_problem("kind " + std::to_string(i))});
  }
  tally.add("again", std::vector<Problem>{plain_problem("kind 0")});
  EXPECT_EQ(tally.sorted().size(), kTalliedKinds);
  EXPECT_EQ(tally.sorted().front().messages, 2u);  // a kept kind goes on counting
  EXPECT_EQ(tally.untallied_messages(), 5u);
}

}  // namespace
}  // namespace qf::preview
