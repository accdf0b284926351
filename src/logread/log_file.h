// Reads one log file line by line: a current or rotated log as it lies, or
// one compressed with gzip (recognised by its content, not its name). The
// memory used is bounded whatever the file holds: a line longer than
// kMaxLineBytes is cut there and the rest of it passed over.
//
// A LogFile is used by one thread at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qf::logread {

inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// One line as read, without its LF.
struct LogFileLine {
  std::string_view text;  // valid until the next call of next_line
  bool cut = false;       // the line was longer than kMaxLineBytes
};

class LogFile {
 public:
  // Opens `path` for reading. Fails, with a text naming the path and the
  // reason, when it cannot be opened or is not a regular file (a FIFO or
  // device is refused before anything is read from it, so nothing waits).
  [[nodiscard]] static std::expected<LogFile, std::string> open(const std::filesystem::path& path);

  // Returns the next line, nothing at the end of the file, or a text naming
  // the path and the reason when reading or decompressing fails. A last
  // line without its LF is returned like the others.
  [[nodiscard]] std::expected<std::optional<LogFileLine>, std::string> next_line();

  // True when the file is gzip-compressed.
  bool compressed() const { return compressed_; }

 private:
  struct Closer {
    void operator()(void* file) const;
  };
  LogFile(std::filesystem::path path, void* file, bool compressed);
  [[nodiscard]] std::expected<bool, std::string> fill();

  std::filesystem::path path_;
  // The decompressing reader (zlib's gzFile; it reads a plain file as it is).
  std::unique_ptr<void, Closer> file_;
  bool compressed_ = false;
  std::string buffer_;
  std::size_t start_ = 0;  // the unread part of buffer_ is [start_, end_)
  std::size_t end_ = 0;
  bool at_end_ = false;
  std::string line_;  // a line that did not fit the buffer's unread part
};

}  // namespace qf::logread
