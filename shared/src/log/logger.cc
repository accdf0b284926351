#include "shared/src/log/logger.h"

#include "shared/src/fileio/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <string>
#include <system_error>

namespace qf {
namespace {

Logger& process_logger() {
  // Never destroyed: log_line may run while the process is ending.
  static Logger* logger = new Logger();
  return *logger;
}

// Appends the local time as "YYYY-MM-DD HH:MM:SS".
void append_timestamp(std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char buffer[64];
  std::size_t length = 0;
  if (::localtime_r(&now, &local) != nullptr) {
    length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  }
  if (length == 0) {
    // No usable local time (damaged zone data): keep the field's shape.
    line += "0000-00-00 00:00:00";
    return;
  }
  line.append(buffer, length);
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
  }
  return "INFO";
}

std::filesystem::path log_file_path(const ConfigMap& map,
                                    const std::filesystem::path& program_dir) {
  std::string dir(config_get(map, "log_dir"));
  if (dir.empty()) dir = program_dir.string();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + std::string(kLogFileName);
}

std::uint8_t parse_log_level(std::string_view value) {
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return kDefaultLogThreshold;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultLogThreshold;
  }
  // Parse the magnitude unsigned so that the most negative 64-bit value,
  // whose magnitude does not fit a signed integer, is still accepted.
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return kDefaultLogThreshold;
  }
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return kDefaultLogThreshold;
  const std::uint64_t bits = negative ? (~magnitude + 1) : magnitude;
  return static_cast<std::uint8_t>(bits & 0xFF);
}

std::uint8_t read_log_level(const ConfigMap& map) {
  return parse_log_level(config_get(map, "log_level"));
}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::open(const std::filesystem::path& path, std::uint8_t threshold) {
  threshold_ = threshold;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Read the time-zone settings (TZ) now, before any other thread runs.
  ::tzset();
  if (path.has_parent_path()) {
    std::error_code ignored;
    // Folders get 0777 less the umask; a failure here is left to the open.
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void Logger::write(LogLevel level, std::string_view message) {
  if (!enabled(level)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::string line;
  line.reserve(32 + message.size());
  append_timestamp(line);
  line += ' ';
  line += log_level_name(level);
  line += ' ';
  line += message;
  line += '\n';
  // One write call for the whole line, continued if the kernel takes less;
  // a failure loses the rest of the line and nothing else.
  static_cast<void>(write_all(fd_, line));
}

void init_logger(const std::filesystem::path& path, std::uint8_t threshold) {
  process_logger().open(path, threshold);
}

void log_line(LogLevel level, std::string_view message) {
  process_logger().write(level, message);
}

bool log_enabled(LogLevel level) { return process_logger().enabled(level); }

}  // namespace qf
