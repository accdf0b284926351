#include "src/check/as_user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qf::check {
namespace {

TEST(FindingsFormat, EveryFindingComesBackAsItWent) {
  const std::vector<Finding> findings = {
      {"a.cfg", 3, "plain", FindingKind::Warning},
      {"", 0, "a note about no file", FindingKind::Note},
      {"tab\there.cfg", 0, "line\nfeed and back\\slash", FindingKind::CannotRun},
      {"ends in a backslash\\", 12, "\\t is no tab here\\", FindingKind::Warning},
      {"", 0, "", FindingKind::Note},
  };
  const std::string text = encode_findings(findings);
  // One line per finding, whatever the texts hold.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(decode_findings(text), findings);
}

TEST(FindingsFormat, LinesWithoutFourFieldsArePassedOver) {
  EXPECT_EQ(decode_findings("W\t1\tf\tm\nW\t1\tf\nnot a finding\n\nN\t0\t\tlast"),
            (std::vector<Finding>{{"f", 1, "m", FindingKind::Warning},
                                  {"", 0, "last", FindingKind::Note}}));
}

// The child really is the user: its own ids come back in its finding.
TEST(FindingsAsUser, TheChildRunsAsTheUser) {
  const HelperUser nobody{"65534", 65534, 65534, "65534", {65534}};
  const auto ids_of_the_child = [] {
    return std::vector<Finding>{{"", 0,
                                 std::to_string(::geteuid()) + " " + std::to_string(::getegid()),
                                 FindingKind::Note}};
  };
  const auto made = findings_as_user(nobody, ids_of_the_child);
  if (::geteuid() != 0) {
    // Only root may take another user's ids: the child says why it cannot.
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().describe().starts_with("cannot become 65534: "))
        << made.error().describe();
    return;
  }
  ASSERT_TRUE(made.has_value()) << made.error().describe();
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ(made->front().message, "65534 65534");
}

}  // namespace
}  // namespace qf::check
