/*
 * Redirects the process log into a file in a temporary folder and rereads that file at each query.
 */
#include "testing/log_capture.h"

#include "shared/src/log/logger.h"
#include "testing/files.h"
#include "testing/log_records.h"

namespace qf::test {
namespace {

constexpr const char* kCaptureFile = "captured.log";

}  // namespace

ScopedLogCapture::ScopedLogCapture(std::uint8_t threshold) {
  init_logger(dir_ / kCaptureFile, threshold);
}

// Runs before `dir_` is destroyed, so the logger has left the file when its folder goes.
ScopedLogCapture::~ScopedLogCapture() { init_logger("/dev/null", 0); }

std::string ScopedLogCapture::text() const { return test::read_file(dir_ / kCaptureFile); }

std::vector<std::string> ScopedLogCapture::lines() const { return test::log_records(text()); }

}  // namespace qf::test
