#include "src/logread/log_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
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

ReadBack read_back(const std::filesystem::path& path,
                   const FileSystemCalls& calls = kRealFileSystemCalls) {
  ReadBack back;
  auto file = LogFile::open(path, calls);
  if (!file) {
    back.error = file.error().describe();
    return back;
  }
  back.compressed = file->compressed();
  for (;;) {
    auto line = file->next_line();
    if (!line) {
      back.error = line.error().describe();
      return back;
    }
    if (!*line) return back;
    back.lines.emplace_back((*line)->text);
    back.cut.push_back((*line)->cut);
  }
}

bool write_gzip(const std::filesystem::path& path, std::string_view bytes,
                const char* mode = "wb") {
  gzFile file = gzopen(path.c_str(), mode);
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
  // Two gzip members one after the other are one file, as gzip reads them;
  // bytes after the last member that start no other are passed over.
  const std::size_t half = content.size() / 2;
  ASSERT_TRUE(write_gzip(dir / "first.gz", content.substr(0, half)));
  ASSERT_TRUE(write_gzip(dir / "second.gz", content.substr(half)));
  ASSERT_TRUE(write_file(dir / "members.gz", read_file(dir / "first.gz") +
                                                 read_file(dir / "second.gz") +
                                                 std::string(512, '\0')));

  for (const char* name : {"plain.log", "rotated.log.2.gz", "renamed.log", "members.gz"}) {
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
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  const std::string content = "2026-12-21 08:00:00 INFO a\n2026-12-21 08:00:01 INFO b\n";
  ASSERT_TRUE(write_gzip(dir / "whole.gz", content));
  const std::string compressed = read_file(dir / "whole.gz");
  ASSERT_TRUE(write_file(dir / "cut.gz", compressed.substr(0, compressed.size() - 12)));
  std::string corrupt = compressed;
  corrupt[12] = static_cast<char>(~corrupt[12]);
  ASSERT_TRUE(write_file(dir / "corrupt.gz", corrupt));

  struct Case {
    const char* name;
    const char* error_part;
  };
  const Case kCases[] = {
      {"missing.log", "No such file or directory (os error 2)"},
      {"fifo", "not a regular file (a FIFO)"},  // without a writer: must not wait
      {"zero", "not a regular file (a character device)"},  // would never end
      {".", "Is a directory (os error 21)"},
      {"cut.gz", "unexpected end of file"},  // a compressed file cut short
      {"corrupt.gz", "not valid gzip data"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ReadBack back = read_back(dir / c.name);
    EXPECT_NE(back.error.find(c.error_part), std::string::npos) << back.error;
  }

  // A link that another user could have planted is not followed.
  std::filesystem::create_symlink("whole.gz", dir / "planted.gz");
  FileSystemCalls calls = kRealFileSystemCalls;
  calls.fstat = [](int fd, struct stat* info) {
    const int result = ::fstat(fd, info);
    if (result == 0 && S_ISLNK(info->st_mode)) info->st_uid = 4242;
    return result;
  };
  EXPECT_EQ(read_back(dir / "planted.gz", calls).error,
            "symbolic link owned by another user (uid 4242), not followed");
  EXPECT_EQ(read_back(dir / "whole.gz", calls).lines.size(), 2u);
}

// A read that fails midway ends the file with that error; the lines before
// it were read whole.
TEST(LogFile, AFailedReadEndsTheFileWithItsError) {
  test::TempDir dir("qf-logfile");
  // Lines that do not compress well, so that the compressed file too
  // takes several reads.
  std::string content;
  std::uint64_t noise = 1;
  for (int i = 0; i < 30000; ++i) {
    noise = noise * 6364136223846793005u + 1442695040888963407u;
    content += "2026-12-21 08:00:00 INFO line " + std::to_string(noise) + "\n";
  }
  ASSERT_TRUE(write_file(dir / "a.log", content));
  ASSERT_TRUE(write_gzip(dir / "a.log.gz", content, "wb1"));
  static int reads;
  FileSystemCalls calls = kRealFileSystemCalls;
  calls.read = [](int fd, void* bytes, std::size_t size) -> ssize_t {
    if (++reads == 3) {
      errno = EIO;
      return -1;
    }
    return ::read(fd, bytes, size);
  };
  for (const char* name : {"a.log", "a.log.gz"}) {
    SCOPED_TRACE(name);
    reads = 0;
    const ReadBack back = read_back(dir / name, calls);
    EXPECT_EQ(back.error, "Input/output error (os error 5)");
    EXPECT_FALSE(back.lines.empty());
    EXPECT_LT(back.lines.size(), 30000u);
    std::string read;
    for (const std::string& line : back.lines) read += line + "\n";
    EXPECT_TRUE(content.starts_with(read));
  }
}

// A compressed file that expands beyond its bound (a gzip bomb) ends with
// an error there, not after all it would give; a plain file gives what it
// held when it was opened.
TEST(LogFile, ReadsABoundedAmountWhateverTheFileExpandsTo) {
  test::TempDir dir("qf-logfile");
  // One gzip member of 1 MiB of long lines, many times over: each member
  // is a few hundred bytes.
  std::string chunk;
  while (chunk.size() < (std::size_t{1} << 20)) chunk += std::string(1000, 'x') + "\n";
  ASSERT_TRUE(write_gzip(dir / "member.gz", chunk, "wb9"));
  const std::string member = read_file(dir / "member.gz");
  const std::uint64_t members = 2 * kExpansionAllowance / chunk.size();
  std::string bomb;
  for (std::uint64_t i = 0; i < members; ++i) bomb += member;
  ASSERT_TRUE(write_file(dir / "bomb.gz", bomb));
  const std::uint64_t compressed = bomb.size();
  ASSERT_GT(members * chunk.size(), compressed * kMaxExpansion + kExpansionAllowance);

  auto file = LogFile::open(dir / "bomb.gz");
  ASSERT_TRUE(file.has_value());
  std::uint64_t bytes = 0;
  std::string error;
  for (;;) {
    auto next = file->next_line();
    if (!next) {
      error = next.error().describe();
      break;
    }
    ASSERT_TRUE(next->has_value()) << "read to the end";
    bytes += (*next)->text.size() + 1;
  }
  EXPECT_NE(error.find("decompressed to more than"), std::string::npos) << error;
  EXPECT_LE(bytes, compressed * kMaxExpansion + kExpansionAllowance);
  EXPECT_GT(bytes, kExpansionAllowance);

  const std::string entry = "2026-12-21 08:00:00 INFO a line\n";
  ASSERT_TRUE(write_file(dir / "growing.log", entry + entry));
  auto growing = LogFile::open(dir / "growing.log");
  ASSERT_TRUE(growing.has_value());
  std::ofstream(dir / "growing.log", std::ios::app) << entry;
  int lines = 0;
  for (auto next = growing->next_line(); next && *next; next = growing->next_line()) ++lines;
  EXPECT_EQ(lines, 2);
}

// The first look at a file takes its first entry and gives it back; the
// line stays the same when the file is moved meanwhile (into a list), from
// the read buffer as from a line longer than it.
TEST(LogFile, AnUnreadLineComesAgainAfterAMove) {
  test::TempDir dir("qf-logfile");
  const std::string long_line(200 * 1024, 'x');
  for (const std::string& first : {std::string("short"), long_line}) {
    SCOPED_TRACE(first.size());
    ASSERT_TRUE(write_file(dir / "a.log", first + "\nsecond\n"));
    auto opened = LogFile::open(dir / "a.log");
    ASSERT_TRUE(opened.has_value());
    auto line = opened->next_line();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ((*line)->text, first);
    opened->unread_line();
    std::vector<LogFile> files;
    files.push_back(std::move(*opened));
    line = files[0].next_line();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ((*line)->text, first);
    line = files[0].next_line();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ((*line)->text, "second");
  }
}

}  // namespace
}  // namespace qf::logread
