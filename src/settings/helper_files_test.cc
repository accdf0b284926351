#include "src/settings/helper_files.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(ConfigCandidates, JoinsTheProgramDirAndKeepsTheFixedTextsAsWritten) {
  const auto candidates = config_candidates("/opt/helper");
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], "/opt/helper/quillon-filter.cfg");
  EXPECT_EQ(candidates[1], "C:\\Tessmark Files\\Helpers\\quillon-filter\\quillon-filter.cfg");
  EXPECT_EQ(candidates[2], "/var/Tessmark/Helpers/quillon-filter/quillon-filter.cfg");
  EXPECT_EQ(config_candidates("/opt/helper/")[0], "/opt/helper/quillon-filter.cfg");
}

TEST(LogFilePath, UsesLogDirOrTheProgramDir) {
  ConfigMap map;
  EXPECT_EQ(log_file_path(map, "/opt/h"), "/opt/h/quillon-filter.log");
  map["log_dir"] = "/var/log/qf/";
  EXPECT_EQ(log_file_path(map, "/opt/h"), "/var/log/qf/quillon-filter.log");
  map["log_dir"] = "logs";
  EXPECT_EQ(log_file_path(map, "/opt/h"), "logs/quillon-filter.log");
  map["log_dir"] = "";
  EXPECT_EQ(log_file_path(map, "/opt/h"), "/opt/h/quillon-filter.log");
}

// The number syntax itself is covered with parse_log_level; here only which
// key is read and what its absence gives.
TEST(ReadLogLevel, ReadsTheLogLevelKey) {
  struct Case {
    const char* config_text;
    int threshold;
  };
  const Case kCases[] = {
      {"", 3},                       // no key: the default
      {"log_level=", 3},             // empty value: the default
      {"log_level=4", 4},
      {"LOG_Level = -1", 255},       // key case and blanks do not matter
      {"log_level=1\nlog_level=2", 2},
      {"loglevel=4\nlog_dir=1", 3},  // other keys are not read
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.config_text);
    ConfigMap map;
    parse_config_text(c.config_text, map);
    EXPECT_EQ(read_log_level(map), c.threshold);
  }
}

}  // namespace
}  // namespace qf
