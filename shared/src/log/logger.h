// The process's log file: one file, appended to, one complete line per
// call, "YYYY-MM-DD HH:MM:SS LEVEL message\n" in local time, the message
// escaped so that no control character reaches the file raw (log_codec.h).
//
// init_logger is called once at start-up, before any other thread exists.
// log_line is safe to call from any thread: a single lock keeps lines whole
// and in call order. Logging never fails visibly: a file that cannot be
// opened or written loses lines without a word.
//
// The file is opened at start-up and kept open, with one exception so that
// the log can be rotated by another program: when the path no longer names
// the open file (it was renamed or removed), reopen_log_if_moved opens the
// path anew, by the same rules as at start-up, and later lines go there. The
// program calls it once per unit of work; a signal handler can ask for the
// same check before the next line with request_log_reopen_check.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "shared/src/fileio/file_io.h"
#include "shared/src/log/log_codec.h"

namespace qf {

inline constexpr std::uint8_t kDefaultLogThreshold = 3;

// Returns the threshold written as `value`: a decimal integer (optional
// sign, ASCII digits, signed 64-bit range) taken modulo 256, so -1 gives
// 255 and 256 gives 0. Anything else, empty text included, gives
// kDefaultLogThreshold.
std::uint8_t parse_log_level(std::string_view value);

// One log file and its threshold. The process uses a single instance behind
// init_logger and log_line; tests make their own.
class Logger {
 public:
  // Every open, look and write goes through `calls`, which must outlive
  // the logger.
  explicit Logger(const FileSystemCalls& calls = kRealFileSystemCalls) : calls_(&calls) {}
  // Owns a file descriptor; copies would close it twice.
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // See init_logger.
  void open(const std::filesystem::path& path, std::uint8_t threshold);
  // See log_line.
  void write(LogLevel level, std::string_view message);
  // See log_enabled.
  bool enabled(LogLevel level) const {
    return static_cast<std::uint8_t>(level) <= threshold_ && has_file_;
  }
  // See reopen_log_if_moved. Safe to call while other threads write.
  void reopen_if_moved();

 private:
  const FileSystemCalls* calls_;
  std::uint8_t threshold_ = kDefaultLogThreshold;
  // Set by open() only, before other threads exist; a reopen never clears
  // it, so enabled() reads it without the lock.
  bool has_file_ = false;
  std::mutex mutex_;
  // Guarded by mutex_ once other threads exist.
  UniqueFd fd_{-1, *calls_};
  std::filesystem::path path_;
  dev_t device_ = 0;  // identity of the open file, to tell whether the path
  ino_t inode_ = 0;   // still names it
  // The timestamp text of the second `stamp_second_`, kept for the next
  // line: the lines of one command nearly always share it.
  std::time_t stamp_second_ = -1;
  std::string stamp_;
};

// Sets the threshold, creates the file's missing parent folders (0777 less
// umask, each inside the folder walked to it, so that another user's link
// on the way is never followed; shared/src/fileio/path_walk.h) and opens
// the file for appending (0666 less umask, close-on-exec). When
// the open fails no line is written for the rest of the process, and no
// later reopen is tried. A second call replaces the first one's file (tests
// use this).
// REQUIRES: called before any other thread exists.
void init_logger(const std::filesystem::path& path, std::uint8_t threshold);

// Checks with one stat whether the log's path still names the open file.
// When it was renamed or removed (or the path cannot be looked up), opens
// the path again as init_logger does, and later lines go to the new file;
// when that open fails, lines keep going to the old file. Does nothing when
// no log file is open. Also answers a pending request_log_reopen_check.
void reopen_log_if_moved();

// Asks for the check of reopen_log_if_moved before the next line that is
// written. Only stores a flag: async-signal-safe, meant for a SIGHUP
// handler.
void request_log_reopen_check();

// Appends one line with the local time, the level's name and `message`
// escaped for a log (format_log_line),
// unless `level` is above the threshold or no file is open; first makes the
// check of reopen_log_if_moved when one was requested. Every byte of the
// line has been handed to the kernel when it returns.
void log_line(LogLevel level, std::string_view message);

// Returns true when log_line would write a line at `level`: the level is
// within the threshold and a log file is open. Lets a caller skip building
// a message that would be dropped; costs a comparison, takes no lock.
bool log_enabled(LogLevel level);

}  // namespace qf
