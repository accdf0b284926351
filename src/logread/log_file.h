// Reads one log file line by line: a current or rotated log as it lies, or
// one compressed with gzip (recognised by its content, not its name). What
// it reads is bounded whatever the file holds:
// - a line longer than kMaxLineBytes is cut there and the rest of it
//   passed over;
// - a plain file is read up to the size it had when it was opened, so a
//   log that grows meanwhile is not chased;
// - a compressed file may give at most kMaxExpansion times its compressed
//   size plus kExpansionAllowance: a file that would expand further (a
//   gzip bomb) ends there, with an error, after a bounded time.
// Every system call goes through the FileSystemCalls given.
//
// A LogFile is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/src/fileio/file_io.h"

struct z_stream_s;

namespace qf::logread {

inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
inline constexpr std::uint64_t kMaxExpansion = 128;
inline constexpr std::uint64_t kExpansionAllowance = std::uint64_t{64} << 20;

// One line as read, without its LF.
struct LogFileLine {
  std::string_view text;  // valid until the next call of next_line
  bool cut = false;       // the line was longer than kMaxLineBytes
};

class LogFile {
 public:
  // Opens `path` for reading and reads its first bytes. The path is walked
  // as the helper walks its own (path_walk.h): a symbolic link on the way
  // that belongs to neither root nor the effective user is refused. Fails
  // when it cannot be opened or is not a regular file: a FIFO, a device or
  // a folder is refused from fstat on what was opened, before anything is
  // read from it, and the open itself does not wait for a FIFO's writer.
  // `calls` must outlive the LogFile.
  [[nodiscard]] static std::expected<LogFile, FileError> open(
      const std::filesystem::path& path, const FileSystemCalls& calls = kRealFileSystemCalls);

  ~LogFile();
  // Owns a descriptor and a decompressor that points into itself.
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  LogFile(LogFile&&) noexcept;
  LogFile& operator=(LogFile&&) noexcept;

  // Returns the next line, nothing at the end of the file, or the error
  // when reading or decompressing fails or the bound of a compressed file
  // is reached; the lines before it were returned whole. A last line
  // without its LF is returned like the others.
  [[nodiscard]] std::expected<std::optional<LogFileLine>, FileError> next_line();

  // Makes the next call of next_line return the line the last call
  // returned, again.
  // REQUIRES: the last call of next_line returned a line.
  void unread_line() { held_ = true; }

  // True when the file is gzip-compressed.
  bool compressed() const { return inflater_ != nullptr; }

 private:
  struct InflateEnd {
    void operator()(z_stream_s* stream) const;
  };
  LogFile(UniqueFd fd, const FileSystemCalls& calls, std::uint64_t limit);
  [[nodiscard]] std::expected<std::size_t, FileError> read_raw(char* into, std::size_t room);
  [[nodiscard]] std::expected<std::size_t, FileError> inflate_into(char* into, std::size_t room);
  [[nodiscard]] std::expected<bool, FileError> fill();

  const FileSystemCalls* calls_;
  UniqueFd fd_;
  std::unique_ptr<z_stream_s, InflateEnd> inflater_;  // set for a gzip file
  std::string input_;  // compressed bytes; inflater_ reads [input_start_, end)
  std::size_t input_start_ = 0;
  bool input_ended_ = false;
  bool inflate_done_ = false;  // the last gzip member has ended
  std::uint64_t limit_ = 0;     // the most bytes the file may give
  std::uint64_t produced_ = 0;  // bytes given so far
  std::string buffer_;
  std::size_t start_ = 0;  // the unread part of buffer_ is [start_, end_)
  std::size_t end_ = 0;
  bool at_end_ = false;
  std::string line_;  // a line that did not fit the buffer's unread part
  // Where the line next_line returned last lies, for unread_line: in
  // line_, or at [last_offset_, last_offset_ + last_size_) of buffer_.
  // Offsets, not a view, so that a move keeps them true.
  bool last_in_line_ = false;
  std::size_t last_offset_ = 0;
  std::size_t last_size_ = 0;
  bool last_cut_ = false;
  bool held_ = false;  // next_line returns that line again
};

}  // namespace qf::logread
