// The helper's log file: one process-wide file, appended to, one complete
// line per call, "YYYY-MM-DD HH:MM:SS LEVEL message\n" in local time.
//
// init_logger is called once at start-up, before any other thread exists.
// log_line is safe to call from any thread: a single lock keeps lines whole
// and in call order. Logging never fails visibly: a file that cannot be
// opened or written loses lines without a word.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "shared/src/config/config_file.h"

namespace qf {

enum class LogLevel : std::uint8_t {
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
};

inline constexpr std::string_view kLogFileName = "quillon-filter.log";
inline constexpr std::uint8_t kDefaultLogThreshold = 3;

// Returns the log file's path: the `log_dir` setting, or `program_dir` when
// it is empty, joined with "quillon-filter.log" by a single "/".
std::filesystem::path log_file_path(const ConfigMap& map,
                                    const std::filesystem::path& program_dir);

// Returns the threshold from the `log_level` setting: a decimal integer
// (optional sign, ASCII digits, signed 64-bit range) taken modulo 256, so
// -1 gives 255 and 256 gives 0. Anything else, empty text included, gives 3.
std::uint8_t read_log_level(const ConfigMap& map);

// Parses one `log_level` value by the rules of read_log_level.
std::uint8_t parse_log_level(std::string_view value);

// One log file and its threshold. The process uses a single instance behind
// init_logger and log_line; tests make their own.
class Logger {
 public:
  Logger() = default;
  ~Logger();
  // Owns a file descriptor; copies would close it twice.
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // See init_logger.
  void open(const std::filesystem::path& path, std::uint8_t threshold);
  // See log_line.
  void write(LogLevel level, std::string_view message);
  // See log_enabled.
  bool enabled(LogLevel level) const {
    return static_cast<std::uint8_t>(level) <= threshold_ && fd_ >= 0;
  }

  std::uint8_t threshold() const { return threshold_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  std::uint8_t threshold_ = kDefaultLogThreshold;
  int fd_ = -1;
  std::mutex mutex_;
};

// Sets the threshold, creates the file's parent folders (0777 less umask)
// and opens the file for appending (0666 less umask, close-on-exec). When
// the open fails no line is written for the rest of the process. A second
// call replaces the first one's file (tests use this).
// REQUIRES: called before any other thread exists.
void init_logger(const std::filesystem::path& path, std::uint8_t threshold);

// Appends one line with the local time, the level's name and `message`,
// unless `level` is above the threshold or no file is open. Every byte of
// the line has been handed to the kernel when it returns.
void log_line(LogLevel level, std::string_view message);

// Returns true when log_line would write a line at `level`: the level is
// within the threshold and a log file is open. Lets a caller skip building
// a message that would be dropped; costs a comparison, takes no lock.
bool log_enabled(LogLevel level);

// Returns the name written into the line: "ERROR", "WARN", "INFO", "DEBUG".
std::string_view log_level_name(LogLevel level);

}  // namespace qf
