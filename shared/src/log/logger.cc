#include "shared/src/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>

#include "shared/src/fileio/path_walk.h"
#include "shared/src/text/text.h"

namespace qf {
namespace {

Logger& process_logger() {
  // Never destroyed: log_line may run while the process is ending.
  static Logger* logger = new Logger();
  return *logger;
}

// Set by request_log_reopen_check, possibly in a signal handler, so it is a
// plain lock-free flag outside the logger object.
constinit std::atomic<bool> reopen_check_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Creates the missing parent folders of `path` (make_folders) and opens it
// for appending, with the rule of path_walk.h for every symbolic link on
// the way, the folders made included: one that
// belongs to neither root nor the effective user is not followed, so
// whoever may write the log folder cannot point the helper's lines at a
// file of the helper's. A FIFO or socket planted there is not written to
// either: opening never waits for a reader. The descriptor is not valid
// when any of that fails.
UniqueFd open_log_file(const std::filesystem::path& path, const FileSystemCalls& calls) {
  auto entry = open_parent_folder(path.native(), calls);
  if (!entry && entry.error().os_error == ENOENT && path.has_parent_path() &&
      make_folders(path.parent_path().native(), calls)) {
    entry = open_parent_folder(path.native(), calls);
  }
  if (!entry) return UniqueFd(-1, calls);
  auto opened = open_folder_entry(entry->folder.get(), entry->name,
                                  O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, calls, 0666);
  if (!opened) return UniqueFd(-1, calls);
  struct stat info;
  if (calls.fstat(opened->fd.get(), &info) != 0 ||
      !(S_ISREG(info.st_mode) || S_ISCHR(info.st_mode))) {
    return UniqueFd(-1, calls);
  }
  return std::move(opened->fd);
}

}  // namespace

std::uint8_t parse_log_level(std::string_view value) {
  const std::optional<WholeNumber> number = parse_whole_number(value);
  if (!number) return kDefaultLogThreshold;
  const std::uint64_t bits = number->negative ? (~number->magnitude + 1) : number->magnitude;
  return static_cast<std::uint8_t>(bits & 0xFF);
}

void Logger::open(const std::filesystem::path& path, std::uint8_t threshold) {
  threshold_ = threshold;
  has_file_ = false;
  fd_.reset();
  path_ = path;
  // Read the time-zone settings (TZ) now, before any other thread runs.
  ::tzset();
  UniqueFd fd = open_log_file(path, *calls_);
  struct stat info;
  if (!fd.valid() || calls_->fstat(fd.get(), &info) != 0) return;
  fd_ = std::move(fd);
  device_ = info.st_dev;
  inode_ = info.st_ino;
  has_file_ = true;
}

void Logger::reopen_if_moved() {
  std::lock_guard<std::mutex> lock(mutex_);
  // After a failed first open logging stays off: trying again would cost
  // an open for every command of a helper that has nowhere to log.
  if (!fd_.valid()) return;
  struct stat info;
  if (calls_->stat(path_.c_str(), &info) == 0 && info.st_dev == device_ &&
      info.st_ino == inode_) {
    return;
  }
  UniqueFd fd = open_log_file(path_, *calls_);
  // When the path cannot be opened, the old file is still the best place
  // for the lines: they are kept, if under the old name.
  if (!fd.valid() || calls_->fstat(fd.get(), &info) != 0) return;
  fd_ = std::move(fd);
  device_ = info.st_dev;
  inode_ = info.st_ino;
}

void Logger::write(LogLevel level, std::string_view message) {
  if (!enabled(level)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The zone rules were read once, at open, so one second always reads
  // the same.
  if (const std::time_t now = std::time(nullptr); now != stamp_second_) {
    stamp_ = format_log_timestamp(now);
    stamp_second_ = now;
  }
  const std::string line = format_log_line(stamp_, level, message);
  // One write call for the whole line, continued if the kernel takes less;
  // a failure loses the rest of the line and nothing else.
  static_cast<void>(write_all(fd_.get(), line, *calls_));
}

void init_logger(const std::filesystem::path& path, std::uint8_t threshold) {
  process_logger().open(path, threshold);
}

void reopen_log_if_moved() {
  // Cleared first: a request that comes during the check gets one of its own.
  reopen_check_requested.store(false, std::memory_order_relaxed);
  process_logger().reopen_if_moved();
}

void request_log_reopen_check() {
  reopen_check_requested.store(true, std::memory_order_relaxed);
}

void log_line(LogLevel level, std::string_view message) {
  Logger& logger = process_logger();
  // A dropped line leaves a request pending for the next written one.
  if (!logger.enabled(level)) return;
  if (reopen_check_requested.exchange(false, std::memory_order_relaxed)) {
    logger.reopen_if_moved();
  }
  logger.write(level, message);
}

bool log_enabled(LogLevel level) { return process_logger().enabled(level); }

}  // namespace qf
