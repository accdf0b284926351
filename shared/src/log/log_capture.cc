/*
 * Points the one process-wide logger at a file in a fresh temporary folder and reads that file
 * from its start on each call, so only one capture can be in effect at a time.
 */
#include "shared/src/log/log_capture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "shared/src/log/logger.h"

namespace qf {

ScopedLogCapture::ScopedLogCapture(std::uint8_t threshold) {
  char pattern[] = "/tmp/qf-log-capture-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
  init_logger(dir_ / kLogFileName, threshold);
}

ScopedLogCapture::~ScopedLogCapture() {
  // Comes before the removal, so the logger no longer holds the file; threshold 0 is below every
  // level.
  init_logger("/dev/null", 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string ScopedLogCapture::text() const {
  std::ifstream in(dir_ / kLogFileName, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> ScopedLogCapture::lines() const {
  std::vector<std::string> result;
  std::istringstream in(text());
  constexpr std::size_t kTimestampAndSpace = 20;
  for (std::string line; std::getline(in, line);) {
    // "2024-01-09 08:05:03 INFO x" becomes "INFO x".
    result.push_back(line.size() > kTimestampAndSpace ? line.substr(kTimestampAndSpace) : line);
  }
  return result;
}

}  // namespace qf
