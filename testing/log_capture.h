// Test support: points the process log at a fresh temporary file for the
// life of a ScopedLogCapture, and reads back what was logged. Not for use in
// the program itself.
//
//   qf::ScopedLogCapture log(4);            // DEBUG and up
//   ... code that logs ...
//   EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Processing: /q/m"}));
//
// One capture at a time: the process has one log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace qf::test {

class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(std::uint8_t threshold = 4);
  // Stops logging and removes the file.
  ~ScopedLogCapture();
  // Owns the temporary file.
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // Returns the whole file.
  std::string text() const;
  // Returns each line as qf::test::log_records gives it: "LEVEL message"
  // for a well-formed line, else "malformed: ..." or "unterminated: ...".
  std::vector<std::string> lines() const;

 private:
  TempDir dir_{"qf-log-capture"};
};

}  // namespace qf::test
