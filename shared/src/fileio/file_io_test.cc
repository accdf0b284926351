/*
 * Checks reading whole files and pipes into strings, writing all bytes to a descriptor, and the
 * error texts that come with failure. The file tests lay out their own temporary folder, read from
 * it and compare the bytes or the exact description; the pipe tests use one thread, so whatever is
 * written must fit the pipe before it is read. The expected texts carry Linux error numbers, and
 * one case reads /proc, so the tests are tied to that platform.
 */
#include "shared/src/fileio/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace qf {
namespace {

constexpr std::size_t kNoLimit = SIZE_MAX;

// An ASSERT returns only from this helper: a failed write marks the test as failed, but the caller
// goes on to its next line.
void write_file(const std::string& path, std::string_view content) {
  ASSERT_TRUE(test::write_file(path, content)) << path;
}

TEST(ReadWholeFile, ReadsEveryByte) {
  test::TempDir dir;
  std::string big;
  // As 7 is odd, each run of 256 bytes holds every byte value once, zero included, before the
  // pattern starts over: i = 1 gives 7, i = 37 gives 259 % 256 = 3.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 7 % 256);
  write_file(dir / "big.qf", big);
  write_file(dir / "empty.qf", "");

  auto read = read_whole_file(dir / "big.qf", kNoLimit);
  ASSERT_TRUE(read.has_value()) << read.error().describe();
  EXPECT_TRUE(*read == big);
  read = read_whole_file(dir / "empty.qf", kNoLimit);
  ASSERT_TRUE(read.has_value()) << read.error().describe();
  EXPECT_EQ(*read, "");
  // A file whose stat size says nothing of its content.
  read = read_whole_file("/proc/self/status", kNoLimit);
  ASSERT_TRUE(read.has_value()) << read.error().describe();
  EXPECT_NE(read->find("Pid:"), std::string::npos);
}

// One buffer read into again and again holds exactly each file, whatever
// it held before, and keeps its memory when that is large enough.
TEST(ReadWholeFileInto, ReusesTheBufferAndHoldsExactlyTheFile) {
  test::TempDir dir;
  const std::string big(3 * 1024 * 1024 + 7, 'b');
  write_file(dir / "big.qf", big);
  write_file(dir / "small.qf", "small");
  write_file(dir / "empty.qf", "");

  std::string buffer;
  ASSERT_TRUE(read_whole_file_into(dir / "big.qf", buffer, kNoLimit).has_value());
  EXPECT_TRUE(buffer == big);
  // Taken after the largest read, so no later file needs more room. Ending the loop on the big
  // file again shows that the capacity outlived the small and empty reads.
  const char* memory = buffer.data();
  for (const char* name : {"small.qf", "empty.qf", "big.qf"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(read_whole_file_into(dir / name, buffer, kNoLimit).has_value());
    EXPECT_TRUE(buffer == read_whole_file(dir / name, kNoLimit).value());
    EXPECT_EQ(buffer.data(), memory);
  }
  EXPECT_FALSE(read_whole_file_into(dir / "missing.qf", buffer, kNoLimit).has_value());
}

TEST(ReadWholeFile, RefusesWhatItCannotOrMayNotRead) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "folder.qf");
  write_file(dir / "plain", "x");
  write_file(dir / "ten.qf", "0123456789");
  const std::string fifo = dir / "fifo.qf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::size_t max_size;
    const char* description;
  };
  const Case kCases[] = {
      {dir / "missing.qf", kNoLimit, "No such file or directory (os error 2)"},
      {dir / "folder.qf", kNoLimit, "Is a directory (os error 21)"},
      {dir / "plain/below", kNoLimit, "Not a directory (os error 20)"},
      // With no writer a blocking open would never return; read, it would
      // be empty.
      {fifo, kNoLimit, "not a regular file (a FIFO)"},
      {dir / "ten.qf", 9, "file of 10 bytes is over the limit of 9 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto read = read_whole_file(c.path, c.max_size);
    // error() may be called only when there is no value, so an unexpected success has to end the
    // test here.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().describe(), c.description);
  }
}

// A pipe has no size to go by: the loop grows the buffer as the writer
// goes on, and stops at the limit.
TEST(ReadDescriptorToEnd, ReadsAPipeToItsEndWithinTheLimit) {
  struct Case {
    std::size_t written;
    std::size_t limit;
    bool read;
  };
  // An empty pipe, exactly the limit, and one byte over it: 5000 of 5000 is read, 5001 of 5000 is
  // refused.
  const Case kCases[] = {{0, 16, true}, {5000, 5000, true}, {5001, 5000, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.written);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd read_end(fds[0]);
    std::string sent(c.written, 'x');
    // A repeating alphabet rather than one letter, so that a chunk lost, doubled or misplaced
    // changes the text; i = 27 gives 'b'.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    {
      // Closed at the end of this block, before the read: while a write end stays open, the reader
      // would wait for more instead of seeing the end.
      UniqueFd write_end(fds[1]);
      ASSERT_TRUE(write_all(write_end.get(), sent).has_value());  // fits the pipe's buffer
    }
    std::string got;
    const auto read = read_descriptor_to_end_into(read_end.get(), got, c.limit);
    EXPECT_EQ(read.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(got, sent);
    }
  }
}

TEST(FileError, DescribesOsErrorsWithTheirNumber) {
  EXPECT_EQ((FileError{27, "File too large"}).describe(), "File too large (os error 27)");
  // Number 0 marks an error that did not come from the system, so the message stands without a
  // suffix.
  EXPECT_EQ((FileError{0, "failed to write whole buffer"}).describe(),
            "failed to write whole buffer");
}

TEST(WriteAll, WritesEveryByteAndReportsTheOsError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string bytes(3000, 'q');
  ASSERT_TRUE(write_all(fds[1], bytes).has_value());
  std::string back(bytes.size(), '\0');
  // The bytes already wait in the pipe, so one read can return all 3000.
  ASSERT_EQ(::read(fds[0], back.data(), back.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(back, bytes);
  ::close(fds[0]);
  ::close(fds[1]);
  // Nothing is opened after the closes, so the number still names no descriptor and the write
  // fails with EBADF.
  const auto failed = write_all(fds[1], "x");  // a closed descriptor
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().describe(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace qf
