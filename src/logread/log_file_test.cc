#include "src/logread/log_file.h"

#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace qf::logread {
namespace {

using qf::test::read_file;
using qf::test::write_file;

struct ReadBack {
  std::vector<std::string> lines;
  std::vector<bool> cut;
  std::string error;
  bool compressed = false;
};

ReadBack read_back(const std::filesystem::path& path) {
  ReadBack back;
  auto file = LogFile::open(path);
  if (!file) {
    back.error = file.error();
    return back;
  }
  back.compressed = file->compressed();
  for (;;) {
    auto line = file->next_line();
    if (!line) {
      back.error = line.error();
      return back;
    }
    if (!*line) return back;
    back.lines.emplace_back((*line)->text);
    back.cut.push_back((*line)->cut);
  }
}

bool write_gzip(const std::filesystem::path& path, std::string_view bytes) {
  gzFile file = gzopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const int written = gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size()));
  return gzclose(file) == Z_OK && written == static_cast<int>(bytes.size());
}

TEST(LogFile, ReadsPlainAndCompressedFilesAlike) {
  test::TempDir dir("qf-logfile");
  // Longer than one read of the reader, so lines cross its refills.
  std::string content;
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    expected.push_back("2026-12-21 08:00:00 INFO line " + std::to_string(i));
    content += expected.back() + "\n";
  }
  content += "\n";
  expected.emplace_back();
  content += "last line without its LF";
  expected.emplace_back("last line without its LF");
  ASSERT_TRUE(write_file(dir / "plain.log", content));
  ASSERT_TRUE(write_gzip(dir / "rotated.log.2.gz", content));
  // A compressed file is known by its bytes, not its name.
  ASSERT_TRUE(write_file(dir / "renamed.log", read_file(dir / "rotated.log.2.gz")));

  for (const char* name : {"plain.log", "rotated.log.2.gz", "renamed.log"}) {
    SCOPED_TRACE(name);
    const ReadBack back = read_back(dir / name);
    EXPECT_EQ(back.error, "");
    EXPECT_EQ(back.compressed, std::string_view(name) != "plain.log");
    EXPECT_EQ(back.lines, expected);
  }
}

TEST(LogFile, CutsALineBeyondTheBoundAndReadsOnAfterIt) {
  test::TempDir dir("qf-logfile");
  const std::string long_line(kMaxLineBytes * 3 + 5, 'x');
  ASSERT_TRUE(write_file(dir / "a.log", "first\n" + long_line + "\nafter\n" + long_line));
  const ReadBack back = read_back(dir / "a.log");
  ASSERT_EQ(back.lines.size(), 4u);
  EXPECT_EQ(back.lines[0], "first");
  EXPECT_EQ(back.lines[1], std::string(kMaxLineBytes, 'x'));
  EXPECT_EQ(back.lines[2], "after");
  EXPECT_EQ(back.lines[3], std::string(kMaxLineBytes, 'x'));
  EXPECT_EQ(back.cut, (std::vector<bool>{false, true, false, true}));
}

TEST(LogFile, RefusesWhatItCannotReadAsAFile) {
  test::TempDir dir("qf-logfile");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string content = "2026-12-21 08:00:00 INFO a\n2026-12-21 08:00:01 INFO b\n";
  ASSERT_TRUE(write_gzip(dir / "whole.gz", content));
  const std::string compressed = read_file(dir / "whole.gz");
  ASSERT_TRUE(write_file(dir / "cut.gz", compressed.substr(0, compressed.size() - 12)));

  struct Case {
    const char* name;
    const char* error_part;
  };
  const Case kCases[] = {
      {"missing.log", "No such file or directory"},
      {"fifo", "not a regular file"},  // without a writer: must not wait
      {".", "not a regular file"},
      {"cut.gz", "unexpected end of file"},  // a compressed file cut short
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ReadBack back = read_back(dir / c.name);
    EXPECT_NE(back.error.find(dir / c.name), std::string::npos) << back.error;
    EXPECT_NE(back.error.find(c.error_part), std::string::npos) << back.error;
  }
}

}  // namespace
}  // namespace qf::logread
