#include "shared/src/config/config_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>

#include "testing/temp_dir.h"

namespace qf {
namespace {

TEST(ParseConfigText, ReadsKeyValueLines) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  };
  const Case kCases[] = {
      {"Brand_Name=X", "brand_name", "X"},               // key case folded
      {"  a  =  b c  ", "a", "b c"},                     // outer blanks go, inner stay
      {"a = b = c", "a", "b = c"},                       // cut at the first '='
      {"a=\r\n", "a", ""},                               // CR LF and an empty value
      {"\ta\xC2\xA0=\xC2\xA0v\t", "a", "v"},             // tabs and no-break spaces
      {"  #x=1\nx=2", "x", "2"},                         // comment after blanks
      {"v=a#b", "v", "a#b"},                             // '#' inside a value stays
      {"=", "", ""},                                     // the empty key
      {"k=1\nk=2", "k", "2"},                            // last line wins
      {"k=\"q\\w\"", "k", "\"q\\w\""},                  // no quoting, no escapes
      {"a=1\r\nb=2\r\n", "b", "2"},                      // CR LF file
      {"a=1\rb=2", "a", "1\rb=2"},                       // a lone CR ends no line
      {"last=no newline", "last", "no newline"},
      {"\xCE\xA3\xCE\x9F\xCE\xA3=1", "\xCF\x83\xCE\xBF\xCF\x82", "1"},  // final sigma
      {"\xC4\xB0" "D=1", "i\xCC\x87" "d", "1"},             // İ keeps its dot
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    ConfigMap map;
    parse_config_text(c.text, map);
    const auto found = map.find(c.key);
    ASSERT_NE(found, map.end());
    EXPECT_EQ(found->second, c.value);
  }
}

TEST(ParseConfigText, SkipsLinesThatHoldNoSetting) {
  const char* const kCases[] = {
      "", "   ", "# brand_name=X", "no equals sign", "\xEF\xBB\xBF#comment, no equals",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    ConfigMap map;
    parse_config_text(text, map);
    EXPECT_TRUE(map.empty());
  }
  // A byte-order mark is no white space: it stays in front of the key.
  ConfigMap map;
  parse_config_text("\xEF\xBB\xBF" "brand_name=X", map);
  EXPECT_EQ(config_get(map, "brand_name"), "");
  EXPECT_EQ(config_get(map, "\xEF\xBB\xBF" "brand_name"), "X");
  parse_config_text("key with blank=1", map);
  EXPECT_EQ(config_get(map, "key with blank"), "1");
}

TEST(ConfigGet, TreatsEmptyValuesAsMissingOnlyForTheDefaultLookup) {
  ConfigMap map;
  parse_config_text("empty=\nfull=v", map);
  EXPECT_EQ(config_get(map, "empty"), "");
  EXPECT_EQ(config_get(map, "absent"), "");
  EXPECT_EQ(config_get(map, "full"), "v");
  EXPECT_EQ(config_get_or(map, "empty", "d"), "d");
  EXPECT_EQ(config_get_or(map, "absent", "d"), "d");
  EXPECT_EQ(config_get_or(map, "full", "d"), "v");
}

TEST(FindProgramDir, IsTheFolderOfTheRunningExecutable) {
  const auto dir = find_program_dir();
  EXPECT_TRUE(std::filesystem::exists(dir / "config_test")) << dir;
}

class LoadConfigTest : public testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, std::string_view content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Reachable by every user, for the test that drops privileges.
  test::TempDir temp_{"qf-config", test::TempDir::Reach::Everyone};
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(LoadConfigTest, TakesTheFirstUsableCandidate) {
  const auto not_utf8 = write("bad.cfg", "brand_name=\xFF\n");
  const auto good = write("good.cfg", "brand_name=Good\n");
  const auto later = write("later.cfg", "brand_name=Later\n");
  const auto empty = write("empty.cfg", "");
  const auto folder = dir_ / "folder.cfg";
  std::filesystem::create_directory(folder);
  const auto missing = dir_ / "missing.cfg";
  const auto fifo = dir_ / "fifo.cfg";  // no writer: a read would find it empty
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string padding = "\n" + std::string(kConfigFileSizeLimit - 16, '#');
  const auto at_limit = write("at-limit.cfg", "brand_name=Most" + padding);
  const auto over_limit = write("over-limit.cfg", "brand_name=Over!" + padding + "#");
  // A large site's host-name map is a configuration, not something to pass
  // over: 100,000 pairs of ordinary names.
  std::string pairs = "brand_name=Large\nhostname_map=";
  for (int i = 0; i < 100000; ++i) {
    pairs += "relay" + std::to_string(i) + ".corp.internal:mx" + std::to_string(i) + ".example.com,";
  }
  const auto large_map = write("large-map.cfg", pairs + "\n");

  using enum CandidateVerdict;
  struct Case {
    const char* what;
    std::vector<std::filesystem::path> candidates;
    const char* brand;  // nullptr: no key stored
    std::vector<CandidateVerdict> verdicts;
  };
  const Case kCases[] = {
      {"missing, then good", {missing, good, later}, "Good", {Missing, Read, NotLookedAt}},
      {"not UTF-8 is passed over", {not_utf8, good, later}, "Good", {NotUtf8, Read, NotLookedAt}},
      {"a folder is passed over", {folder, good}, "Good", {Unreadable, Read}},
      {"an empty file ends the search", {empty, good}, nullptr, {Read, NotLookedAt}},
      {"nothing usable", {missing, folder, not_utf8}, nullptr, {Missing, Unreadable, NotUtf8}},
      {"a FIFO is passed over", {fifo, good}, "Good", {Unreadable, Read}},
      {"a file of the size limit is read", {at_limit, good}, "Most", {Read, NotLookedAt}},
      {"a file over the size limit is passed over", {over_limit, good}, "Good", {OverLimit, Read}},
      {"a map of 100,000 host-name pairs is read", {large_map, good}, "Large", {Read, NotLookedAt}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ConfigMap map;
    load_config(map, c.candidates);
    if (c.brand) {
      EXPECT_EQ(config_get(map, "brand_name"), c.brand);
    } else {
      EXPECT_TRUE(map.empty());
    }

    // The walk says what it made of each candidate, and why it passed one
    // over; the helper's load above takes what the walk takes.
    const ConfigChoice choice = choose_config_file(c.candidates);
    ASSERT_EQ(choice.candidates.size(), c.candidates.size());
    std::optional<std::size_t> read_at;
    for (std::size_t i = 0; i < c.candidates.size(); ++i) {
      SCOPED_TRACE(c.candidates[i]);
      const CandidateLook& look = choice.candidates[i];
      EXPECT_EQ(look.path, c.candidates[i]);
      EXPECT_EQ(look.verdict, c.verdicts[i]);
      const bool passed_over = look.verdict != Read && look.verdict != NotLookedAt;
      EXPECT_EQ(look.error.has_value(), passed_over);
      if (look.verdict == Read) read_at = i;
    }
    EXPECT_EQ(choice.taken, read_at);
    if (choice.taken) {
      struct stat info {};
      ASSERT_EQ(::stat(c.candidates[*choice.taken].c_str(), &info), 0);
      EXPECT_EQ(std::pair(choice.device, choice.inode), std::pair(info.st_dev, info.st_ino));
      EXPECT_EQ(choice.text.empty(), c.brand == nullptr);
    }
  }
}

TEST_F(LoadConfigTest, PassesOverAnUnreadableFile) {
  const auto locked = write("locked.cfg", "brand_name=Locked\n");
  const auto good = write("good.cfg", "brand_name=Good\n");
  ::chmod(locked.c_str(), 0);
  const auto loaded_brand = [&] {
    ConfigMap map;
    load_config(map, {locked, good});
    const ConfigChoice choice = choose_config_file({locked, good});
    if (choice.candidates[0].verdict != CandidateVerdict::Unreadable ||
        choice.candidates[0].error->file_error.os_error != EACCES) {
      return std::string("the walk misread the locked file");
    }
    return std::string(config_get(map, "brand_name"));
  };
  if (::geteuid() != 0) {
    // Mode 000 alone keeps an ordinary user out.
    EXPECT_EQ(loaded_brand(), "Good");
    return;
  }
  // Root reads anything, so drop privileges in a child to see the failure.
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
          std::_Exit(3);
        }
        std::_Exit(loaded_brand() == "Good" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qf
