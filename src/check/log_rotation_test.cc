/*
 * Tests the parser on one text that mixes its line kinds, then the folder check on small rule
 * folders written to disk. The second test is table-driven: it writes each case's files to a
 * scratch folder, runs the check and compares the one rendered finding with the expected sentence.
 * A folder that does not exist is tried last, outside the table.
 */
#include "src/check/log_rotation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace qf::check {
namespace {

namespace fs = std::filesystem;

TEST(ParseLogrotateRules, PathsDirectivesAndScripts) {
  const auto rules = parse_logrotate_rules(
      "# a comment { with a brace\n"
      "/var/log/a.log \"/var/log/b c.log\" {\n"
      "\tweekly\n"
      "\tpostrotate\n"
      "\t\tcopytruncate and } inside a script\n"
      "\tendscript\n"
      "}\n"
      "copytruncate\n"
      "/var/log/d.log\n"
      "{\n"
      "}\n"
      "/var/log/e.log { nocopytruncate\n"
      "  nocopytruncate\n"
      "}\n");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].patterns, (std::vector<std::string>{"/var/log/a.log", "/var/log/b c.log"}));
  // Comment lines are counted too, so the paths on the second line give 2.
  EXPECT_EQ(rules[0].line, 2u);
  EXPECT_FALSE(rules[0].copytruncate);
  // A copytruncate outside a block holds for the blocks after it.
  EXPECT_EQ(rules[1].patterns, std::vector<std::string>{"/var/log/d.log"});
  EXPECT_EQ(rules[1].line, 9u);
  EXPECT_TRUE(rules[1].copytruncate);
  EXPECT_FALSE(rules[2].copytruncate);
}

// What the check says for a log under each layout of the rules' folder.
TEST(CheckLogRotation, NamesTheRuleThatRotatesTheLog) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;  // name, content
    std::string said;  // the one finding, rendered; {d} is the folder
  };
  // The check compares this path as text and does not open the log, so the file need not exist.
  const std::string log = "/srv/qf/logs/quillon-filter.log";
  // The case of the shipped rule for another folder expects a warning, which needs the build's
  // QF_LOGROTATE_NAME to be "quillon-filter"; with another name the result would be the note that
  // no rule names the log. In the copytruncate case "qf-local" sorts before "quillon-filter", so
  // its match returns before the shipped file is read.
  const Case kCases[] = {
      {"the shipped rule names the log",
       {{"quillon-filter", "/srv/qf/logs/quillon-filter.log {\n\tweekly\n\tnocreate\n}\n"}},
       "note: " + log + ": rotated by the rule on line 1 of {d}/quillon-filter"},
      {"a pattern names it",
       {{"mail", "/srv/qf/logs/*.log {\n\tdaily\n}\n"}},
       "note: " + log + ": rotated by the rule on line 1 of {d}/mail"},
      {"the shipped rule names another folder",
       {{"quillon-filter",
         "# shipped\n/var/Tessmark/Helpers/quillon-filter/quillon-filter.log {\n\tweekly\n}\n"}},
       "{d}/quillon-filter:2: this rule rotates "
       "/var/Tessmark/Helpers/quillon-filter/quillon-filter.log, not the log the helper writes, " +
           log + ", which nothing rotates: it grows without end (write its path here)"},
      {"the administrator's own rule copies and truncates",
       {{"quillon-filter", "/var/Tessmark/Helpers/quillon-filter/quillon-filter.log {\n}\n"},
        {"qf-local", "/srv/qf/logs/quillon-filter.log {\n\tdaily\n\tcopytruncate\n}\n"}},
       "{d}/qf-local:1: the rule for " + log + " uses copytruncate, which loses the lines the "
       "helper writes between the copy and the truncation; the helper opens a new log by itself "
       "once the old one is renamed, so remove copytruncate"},
      {"a backup of a rule is not read",
       {{"qf-local.dpkg-old", "/srv/qf/logs/quillon-filter.log {\n\tcopytruncate\n}\n"}},
       "note: " + log + ": no rule in {d} names it, so nothing rotates it"},
      {"no rule at all", {}, "note: " + log + ": no rule in {d} names it, so nothing rotates it"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Made inside the loop because a rule left over from an earlier case would change the later
    // results; the last case needs an empty folder.
    test::TempDir scratch("qf-logrotate");
    const fs::path dir = scratch.path();
    for (const auto& [name, content] : c.files) ASSERT_TRUE(qf::test::write_file(dir / name, content));
    const std::vector<Finding> findings = check_log_rotation(log, dir);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(render_finding(findings.front()), qf::test::replace_all(c.said, "{d}", dir.string()));
  }
  const auto missing = check_log_rotation(log, "/nonexistent/logrotate.d");
  ASSERT_EQ(missing.size(), 1u);
  // Only the kind is compared, as the message carries the system's own error text.
  EXPECT_EQ(missing.front().kind, FindingKind::Note);
}

}  // namespace
}  // namespace qf::check
