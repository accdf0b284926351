#include "shared/src/log/logger.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "shared/src/testing/temp_dir.h"

namespace qf {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class LoggerTest : public testing::Test {
 protected:
  TempDir temp_{"qf-log"};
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

TEST_F(LoggerTest, WritesTimestampLevelAndMessageInLocalTime) {
  ::setenv("TZ", "UTC0", 1);
  const auto path = dir_ / "quillon-filter.log";
  Logger logger;
  logger.open(path, 4);
  const std::time_t before = std::time(nullptr);
  logger.write(LogLevel::Info, "Processing: /tmp/x");
  logger.write(LogLevel::Warn, "two\nlines");
  logger.write(LogLevel::Error, "e");
  logger.write(LogLevel::Debug, "  STRIP: x");
  const std::string text = read_file(path);

  const std::regex shape(
      "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) INFO Processing: /tmp/x\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d WARN two\nlines\n"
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
  const auto path = dir_ / "a" / "b" / "c" / "quillon-filter.log";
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
  Logger logger;
  logger.open(dir_ / "plain" / "quillon-filter.log", 2);
  EXPECT_FALSE(logger.is_open());
  EXPECT_EQ(logger.threshold(), 2);  // the threshold stands regardless
  EXPECT_FALSE(logger.enabled(LogLevel::Error));  // but nothing is written
  logger.write(LogLevel::Error, "lost");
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

TEST_F(LoggerTest, MarksTheDescriptorCloseOnExec) {
  Logger logger;
  logger.open(dir_ / "cloexec.log", 3);
  ASSERT_TRUE(logger.is_open());
  // The newest descriptor of this process is the log's.
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error || target != dir_ / "cloexec.log") continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qf
