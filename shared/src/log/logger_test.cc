#include "shared/src/log/logger.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace qf {
namespace {

using test::read_file;

class LoggerTest : public testing::Test {
 protected:
  test::TempDir temp_{"qf-log"};
  std::filesystem::path dir_ = temp_.path();
};

TEST(ParseLogLevel, TakesDecimalIntegersModulo256) {
  struct Case {
    const char* value;
    int threshold;
  };
  const Case kCases[] = {
      {"0", 0}, {"1", 1}, {"4", 4}, {"9", 9}, {"255", 255},
      {"-1", 255}, {"256", 0}, {"257", 1}, {"260", 4},
      {"+2", 2}, {"002", 2}, {"-256", 0},
      {"9223372036854775807", 255},       // INT64_MAX
      {"-9223372036854775808", 0},        // INT64_MIN
      // Not a plain decimal integer, or out of range: the default.
      {"", 3}, {"abc", 3}, {"3.5", 3}, {"+", 3}, {"-", 3}, {"1 2", 3},
      {"4a", 3}, {"--1", 3}, {"0x4", 3}, {"\xD9\xA4", 3},  // Arabic-Indic 4
      {"9223372036854775808", 3}, {"-9223372036854775809", 3},
      {"99999999999999999999999", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_log_level(c.value), c.threshold);
  }
}

TEST_F(LoggerTest, WritesTimestampLevelAndMessageInLocalTime) {
  ::setenv("TZ", "UTC0", 1);
  const auto path = dir_ / "app.log";
  Logger logger;
  logger.open(path, 4);
  const std::time_t before = std::time(nullptr);
  logger.write(LogLevel::Info, "Processing: /tmp/x");
  logger.write(LogLevel::Warn, "two\nlines, \x1b[2J folded\n over");
  logger.write(LogLevel::Error, "e");
  logger.write(LogLevel::Debug, "  STRIP: x");
  const std::string text = read_file(path);

  const std::regex shape(
      "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) INFO Processing: /tmp/x\n"
      // Escaped once, by the logger: no writer can forget it.
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d WARN two\\\\x0alines, \\\\x1b\\[2J folded\n over\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ERROR e\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d DEBUG   STRIP: x\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, shape)) << text;

  // With TZ=UTC0 the local time is UTC.
  std::tm parts{};
  ASSERT_NE(::strptime(match[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr);
  const std::time_t logged = ::timegm(&parts);
  EXPECT_GE(logged, before);
  EXPECT_LE(logged, before + 5);
}

// Appends go through the logger's calls table. A write that fails, or one
// that takes part of a line and then fails, loses the rest of that line
// and nothing else: the lines after it are written whole.
TEST_F(LoggerTest, AFailedWriteLosesOnlyTheRestOfItsLine) {
  static int writes = 0;
  writes = 0;
  FileSystemCalls calls = kRealFileSystemCalls;
  calls.write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    switch (++writes) {
      case 2: errno = EIO; return -1;                           // "two" is lost
      case 3: return kRealFileSystemCalls.write(fd, bytes, 5);  // "three" keeps 5 bytes ...
      case 4: errno = ENOSPC; return -1;                        // ... and loses the rest
      default: return kRealFileSystemCalls.write(fd, bytes, size);
    }
  };
  const auto path = dir_ / "faults.log";
  Logger logger(calls);
  logger.open(path, 4);
  for (const char* message : {"one", "two", "three", "four"}) logger.write(LogLevel::Info, message);

  const std::string text = read_file(path);
  const std::regex shape(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d INFO one\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d INFO four\n");
  EXPECT_EQ(writes, 5);
  // The five bytes kept of "three" are the start of its timestamp.
  ASSERT_GE(text.size(), 5u);
  const std::size_t kept = text.find('\n') + 1;
  EXPECT_TRUE(std::regex_match(text.substr(0, kept) + text.substr(kept + 5), shape)) << text;
  EXPECT_EQ(text.substr(kept, 5), text.substr(0, 5)) << text;
}

TEST_F(LoggerTest, HonoursTheTimeZone) {
  ::setenv("TZ", "XXX-5", 1);  // five hours east of UTC
  const auto path = dir_ / "tz.log";
  {
    Logger logger;
    logger.open(path, 3);
    logger.write(LogLevel::Info, "m");
  }
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ASSERT_NE(::strptime(read_file(path).c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr);
  const long offset = static_cast<long>(::timegm(&parts) - now);
  EXPECT_NEAR(offset, 5 * 3600, 5);
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
}

TEST_F(LoggerTest, DropsLinesAboveTheThreshold) {
  struct Case {
    int threshold;
    const char* expected_levels;  // first letters of the written lines
  };
  const Case kCases[] = {{0, ""}, {1, "E"}, {2, "EW"}, {3, "EWI"}, {4, "EWID"}, {255, "EWID"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.threshold);
    const auto path = dir_ / ("t" + std::to_string(c.threshold) + ".log");
    Logger logger;
    logger.open(path, static_cast<std::uint8_t>(c.threshold));
    std::string enabled_levels;  // what enabled() promises, to match the file
    for (LogLevel level : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug}) {
      if (logger.enabled(level)) enabled_levels += log_level_name(level).front();
      logger.write(level, "m");
    }
    ASSERT_TRUE(std::filesystem::exists(path));  // created even when silent
    std::string levels;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) levels += line.at(20);
    EXPECT_EQ(levels, c.expected_levels);
    EXPECT_EQ(enabled_levels, c.expected_levels);
  }
}

TEST_F(LoggerTest, AppendsAndCreatesMissingFolders) {
  const auto path = dir_ / "a" / "b" / "c" / "app.log";
  {
    Logger first;
    first.open(path, 3);
    first.write(LogLevel::Info, "first run");
  }
  {
    Logger second;
    second.open(path, 3);
    second.write(LogLevel::Info, "second run");
  }
  const std::string text = read_file(path);
  EXPECT_NE(text.find("first run\n"), std::string::npos);
  EXPECT_LT(text.find("first run"), text.find("second run"));

  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(LoggerTest, FailsSilentlyWhenTheFileCannotBeOpened) {
  // A path whose parent is a regular file can be neither made nor opened.
  std::ofstream(dir_ / "plain") << "x";
  const auto path = dir_ / "plain" / "app.log";
  Logger logger;
  logger.open(path, 4);
  for (LogLevel level : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug}) {
    EXPECT_FALSE(logger.enabled(level));
  }
  logger.write(LogLevel::Error, "lost");
  EXPECT_EQ(read_file(dir_ / "plain"), "x");
  // Logging stays off: once the path could be opened, a check still does
  // not open it.
  std::filesystem::remove(dir_ / "plain");
  std::filesystem::create_directory(dir_ / "plain");
  logger.reopen_if_moved();
  logger.write(LogLevel::Error, "still lost");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "plain"));
}

TEST_F(LoggerTest, KeepsLinesWholeAcrossThreads) {
  const auto path = dir_ / "threads.log";
  Logger logger;
  logger.open(path, 3);
  const std::string message(1000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) logger.write(LogLevel::Info, message);
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(read_file(path));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.size(), 19 + 6 + message.size());
  }
  EXPECT_EQ(count, 800);
}

// Returns whether the descriptor of this process open on `path` is marked
// close-on-exec; nullopt when no descriptor is open on it.
std::optional<bool> close_on_exec_of(const std::filesystem::path& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error || target != path) continue;
    const int fd = std::stoi(entry.path().filename().string());
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  }
  return std::nullopt;
}

TEST_F(LoggerTest, MarksTheDescriptorCloseOnExec) {
  const auto path = dir_ / "cloexec.log";
  Logger logger;
  logger.open(path, 3);
  EXPECT_EQ(close_on_exec_of(path), true);
  // So is the descriptor of a file opened anew after a rename.
  std::filesystem::rename(path, dir_ / "cloexec.log.1");
  logger.reopen_if_moved();
  EXPECT_EQ(close_on_exec_of(path), true);
  EXPECT_EQ(close_on_exec_of(dir_ / "cloexec.log.1"), std::nullopt);  // closed
}

// Each line of a log file without its "YYYY-MM-DD HH:MM:SS LEVEL " prefix.
std::string messages_of(std::string_view text) {
  std::string messages;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size() - 1);
    std::string_view line = text.substr(0, end + 1);
    text.remove_prefix(end + 1);
    line.remove_prefix(std::min(line.size(), std::size_t{20}));
    line.remove_prefix(std::min(line.size(), line.find(' ') + 1));
    messages += line;
  }
  return messages;
}

// Everything in the file open on `fd`, from its start.
std::string read_descriptor(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

// The owner that every symbolic link seems to have through
// kLinkOwnerCalls: another user's links, as root or not.
uid_t faked_link_owner = 0;
const FileSystemCalls kLinkOwnerCalls = [] {
  FileSystemCalls calls = kRealFileSystemCalls;
  calls.fstat = [](int fd, struct stat* info) {
    const int result = kRealFileSystemCalls.fstat(fd, info);
    if (result == 0 && S_ISLNK(info->st_mode)) info->st_uid = faked_link_owner;
    return result;
  };
  return calls;
}();

// A link planted at the log's path, at start-up or after a rotation, is
// followed only when it belongs to root or to the process's own user; else
// the open fails as any failed open does: nothing is logged at start-up,
// and after a rotation the lines stay in the file already open.
TEST_F(LoggerTest, FollowsOnlyTheLinksOfRootAndItsOwnUser) {
  struct Case {
    const char* what;
    std::optional<uid_t> link_owner;  // nullopt: the real one, this process's user
    bool after_rotation;              // else there at start-up
    bool target_exists;
    bool followed;
  };
  const Case kCases[] = {
      {"another user's link at start-up", 4242, false, true, false},
      {"another user's dangling link at start-up", 4242, false, false, false},
      {"root's link at start-up", 0, false, true, true},
      {"own link at start-up", std::nullopt, false, true, true},
      {"own dangling link at start-up", std::nullopt, false, false, true},
      {"another user's link after a rotation", 4242, true, true, false},
      {"root's link after a rotation", 0, true, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    test::TempDir temp("qf-log-link");
    const std::filesystem::path log = std::filesystem::path(temp.path()) / "app.log";
    const std::filesystem::path target = std::filesystem::path(temp.path()) / "secret";
    if (c.target_exists) {
      std::ofstream(target) << "root-password=x\n";
    }
    faked_link_owner = c.link_owner.value_or(0);
    Logger logger(c.link_owner ? kLinkOwnerCalls : kRealFileSystemCalls);
    if (!c.after_rotation) {
      ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
    }
    logger.open(log, 3);
    logger.write(LogLevel::Info, "first");
    if (c.after_rotation) {
      std::filesystem::rename(log, log.string() + ".1");
      ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
      logger.reopen_if_moved();
      logger.write(LogLevel::Info, "second");
    }

    const std::string kept = c.target_exists ? "root-password=x\n" : "";
    if (!c.followed) {
      EXPECT_EQ(std::filesystem::exists(target), c.target_exists);
      if (c.target_exists) {
        EXPECT_EQ(read_file(target), kept);
      }
      if (c.after_rotation) {
        EXPECT_EQ(messages_of(read_file(log.string() + ".1")), "first\nsecond\n");
      } else {
        EXPECT_FALSE(logger.enabled(LogLevel::Error));
      }
      continue;
    }
    const std::string text = read_file(target);
    ASSERT_TRUE(text.starts_with(kept)) << text;
    EXPECT_EQ(messages_of(text.substr(kept.size())), c.after_rotation ? "second\n" : "first\n");
  }
}

// The log's missing folders are made one at a time inside the folder
// walked to each, by the same rule: another user's link on the way stops
// the making, and nothing is made where it points.
TEST_F(LoggerTest, MakesMissingFoldersWithoutFollowingAnotherUsersLink) {
  struct Case {
    const char* what;
    std::optional<uid_t> link_owner;  // nullopt: no link on the way
    bool opened;
  };
  const Case kCases[] = {
      {"no link: every missing folder is made", std::nullopt, true},
      {"root's link on the way: made behind it", 0, true},
      {"another user's link on the way: nothing made", 4242, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    test::TempDir temp("qf-log-folders");
    const std::filesystem::path top(temp.path());
    const std::filesystem::path elsewhere = top / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::path through = top / "logs";
    if (c.link_owner) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), through.c_str()), 0);
    }
    faked_link_owner = c.link_owner.value_or(0);
    Logger logger(kLinkOwnerCalls);
    logger.open(through / "a" / "b" / "app.log", 3);
    logger.write(LogLevel::Info, "line");

    EXPECT_EQ(logger.enabled(LogLevel::Error), c.opened);
    const std::filesystem::path made =
        (c.link_owner ? elsewhere : through) / "a" / "b" / "app.log";
    EXPECT_EQ(std::filesystem::exists(made), c.opened);
    if (c.opened) {
      EXPECT_EQ(messages_of(read_file(made.string())), "line\n");
    } else {
      EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    }
  }
}

// Nothing planted at the log's path makes the helper wait: a FIFO is not
// opened for writing.
TEST_F(LoggerTest, DoesNotWaitForAFifoAtItsPath) {
  const auto path = dir_ / "fifo.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Logger logger;
  logger.open(path, 3);
  EXPECT_FALSE(logger.enabled(LogLevel::Error));
}

TEST_F(LoggerTest, ReopensThePathWhenTheFileWasMovedAway) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path& log_dir, const fs::path& log)> rotate;
    const char* at_path;     // the messages in the file at the path at the end; nullptr: none
    const char* first_file;  // the messages in the file that was open at first
  };
  const Case kCases[] = {
      {"renamed", [](const fs::path&, const fs::path& log) { fs::rename(log, log.string() + ".1"); },
       "second\n", "first\n"},
      {"removed", [](const fs::path&, const fs::path& log) { fs::remove(log); },
       "second\n", "first\n"},
      {"removed with its folder", [](const fs::path& log_dir, const fs::path&) {
         fs::remove_all(log_dir);
       },
       "second\n", "first\n"},
      {"renamed, and a new file put in its place",
       [](const fs::path&, const fs::path& log) {
         fs::rename(log, log.string() + ".1");
         std::ofstream(log) << "0000-00-00 00:00:00 INFO kept\n";
       },
       "kept\nsecond\n", "first\n"},
      {"left alone", [](const fs::path&, const fs::path&) {}, "first\nsecond\n",
       "first\nsecond\n"},
      // The path cannot be opened again: the lines stay in the old file.
      {"renamed, and its folder replaced by a plain file",
       [](const fs::path& log_dir, const fs::path& log) {
         fs::rename(log, log_dir.parent_path() / "moved.log");
         fs::remove_all(log_dir);
         std::ofstream(log_dir) << "x";
       },
       nullptr, "first\nsecond\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    test::TempDir temp("qf-rotate");
    const fs::path log_dir = fs::path(temp.path()) / "logs";
    const fs::path log = log_dir / "app.log";
    Logger logger;
    logger.open(log, 3);
    logger.write(LogLevel::Info, "first");
    // Held from before the rotation, so even a removed file can be read.
    const UniqueFd first_file(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(first_file.valid());

    c.rotate(log_dir, log);
    logger.reopen_if_moved();
    logger.write(LogLevel::Info, "second");

    EXPECT_EQ(messages_of(read_descriptor(first_file.get())), c.first_file);
    if (c.at_path == nullptr) {
      EXPECT_FALSE(fs::exists(log));
      continue;
    }
    EXPECT_EQ(messages_of(read_file(log)), c.at_path);
    struct stat info;
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  }
}

TEST_F(LoggerTest, ProcessLogChecksItsPathPerCallOrOnRequest) {
  const auto path = dir_ / "app.log";
  const auto renamed = [&](const char* name) {
    std::error_code error;
    std::filesystem::rename(path, dir_ / name, error);
    EXPECT_FALSE(error) << "no file at the path to rename to " << name;
  };
  init_logger(path, 3);
  log_line(LogLevel::Info, "one");
  request_log_reopen_check();
  // A dropped line does not use up the request: the check comes with the
  // next written line, after this rename.
  log_line(LogLevel::Debug, "dropped");
  renamed("a.log");
  log_line(LogLevel::Info, "two");
  // Without a request or a check nothing is looked at: lines go on into the
  // renamed file.
  renamed("b.log");
  log_line(LogLevel::Info, "three");
  reopen_log_if_moved();
  log_line(LogLevel::Info, "four");
  init_logger("/dev/null", 0);

  EXPECT_EQ(messages_of(read_file(dir_ / "a.log")), "one\n");
  EXPECT_EQ(messages_of(read_file(dir_ / "b.log")), "two\nthree\n");
  EXPECT_EQ(messages_of(read_file(path)), "four\n");
}

TEST_F(LoggerTest, LosesNoLineWhileTheFileIsRotatedUnderWriters) {
  const auto path = dir_ / "busy.log";
  Logger logger;
  logger.open(path, 3);
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 500;
  std::atomic<int> writers_left{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        logger.write(LogLevel::Info, std::to_string(t) + " " + std::to_string(i));
      }
      --writers_left;
    });
  }
  for (int rotation = 0; writers_left > 0 || rotation == 0; ++rotation) {
    std::filesystem::rename(path, dir_ / ("busy.log." + std::to_string(rotation)));
    logger.reopen_if_moved();
  }
  for (auto& thread : threads) thread.join();

  std::multiset<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    std::istringstream lines(messages_of(read_file(entry.path())));
    for (std::string line; std::getline(lines, line);) seen.insert(line);
  }
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesEach; ++i) expected.insert(std::to_string(t) + " " + std::to_string(i));
  }
  EXPECT_TRUE(seen == expected) << seen.size() << " lines instead of " << expected.size();
}

}  // namespace
}  // namespace qf
