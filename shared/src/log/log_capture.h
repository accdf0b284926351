// Test support: points the process log at a fresh temporary file for the
// life of a ScopedLogCapture, and reads back what was logged. Not for use in
// the program itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qf {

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
  // Returns each line without its timestamp: "LEVEL message".
  std::vector<std::string> lines() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace qf
