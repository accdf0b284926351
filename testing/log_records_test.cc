// Tests of the log-record reader: the shape check every black-box test
// relies on to see a torn or malformed log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_records.h"

namespace qf::test {
namespace {

// Each case feeds a whole log text through log_records and compares every resulting text, so a
// missing or extra record fails as well as a wrong one.
TEST(LogRecords, ShowsEachLineAsLevelAndMessageOrSaysWhatIsWrong) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> records;
  };
  // Only the single space after the level is a separator: "DEBUG   STRIP: x" has a message
  // starting with two spaces, which must survive. The torn line is also malformed, but a missing
  // LF is reported first. A lone LF is one empty line, not an empty log.
  const Case kCases[] = {
      {"entries", "2026-12-20 09:14:03 INFO IN: 1 INTF\n2026-12-31 23:59:59 DEBUG   STRIP: x\n",
       {"INFO IN: 1 INTF", "DEBUG   STRIP: x"}},
      {"empty message", "2026-12-20 09:14:03 WARN \n", {"WARN "}},
      {"month out of range", "2026-13-20 09:14:03 INFO x\n",
       {"malformed: 2026-13-20 09:14:03 INFO x"}},
      {"second out of range", "2026-12-20 09:14:60 INFO x\n",
       {"malformed: 2026-12-20 09:14:60 INFO x"}},
      {"unknown level", "2026-12-20 09:14:03 NOTICE x\n",
       {"malformed: 2026-12-20 09:14:03 NOTICE x"}},
      {"level without its space", "2026-12-20 09:14:03 INFO\n",
       {"malformed: 2026-12-20 09:14:03 INFO"}},
      {"CR before the LF", "2026-12-20 09:14:03 INFO x\r\n",
       {"malformed: 2026-12-20 09:14:03 INFO x\r"}},
      {"torn last line", "2026-12-20 09:14:03 INFO a\n2026-12-20 09:1",
       {"INFO a", "unterminated: 2026-12-20 09:1"}},
      {"empty line", "\n", {"malformed: "}},
  };
  for (const Case& c : kCases) {
    // Names the case in a failure message, since all cases share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_records(c.text), c.records);
  }
}

}  // namespace
}  // namespace qf::test
