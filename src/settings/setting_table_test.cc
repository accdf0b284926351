#include "src/settings/setting_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/files.h"

namespace qf {
namespace {

// The keys the manual page's CONFIGURATION section describes, in order:
// each entry is a ".TP" followed by ".BI key= ..." or ".BR key= ...".
std::vector<std::string> manual_page_keys(const std::string& page) {
  std::vector<std::string> keys;
  std::istringstream lines(page);
  std::string line;
  bool in_section = false;
  bool after_tp = false;
  while (std::getline(lines, line)) {
    if (line.starts_with(".SH ")) in_section = line == ".SH CONFIGURATION";
    if (!in_section) continue;
    if (after_tp && (line.starts_with(".BI ") || line.starts_with(".BR "))) {
      const std::string word = line.substr(4, line.find_first_of(" \"", 4) - 4);
      if (word.ends_with('=')) keys.push_back(word.substr(0, word.size() - 1));
    }
    after_tp = line == ".TP";
  }
  return keys;
}

TEST(SettingTable, TheManualPageDescribesEveryKeyInTableOrder) {
  const std::string page =
      qf::test::read_file(std::filesystem::path(QF_DOCS_DIR) / "quillon-filter.8");
  std::vector<std::string> table_keys;
  for (const SettingInfo& setting : kSettings) table_keys.emplace_back(setting.key);
  EXPECT_EQ(manual_page_keys(page), table_keys);
}

}  // namespace
}  // namespace qf
