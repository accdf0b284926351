#include "src/service/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shared/src/text/text.h"

namespace qf {
namespace {

constexpr std::size_t kReadChunkSize = 64 * 1024;

// Sends one complete line. Returns false when the line is not UTF-8, which
// ends the input just as the end of the file does.
bool deliver_line(std::string_view line, LineSender& sender) {
  if (!validate_utf8(line)) return false;
  // A refusal means the main thread is gone; the line is dropped.
  static_cast<void>(sender.send_line(std::string(trim_white_space(line))));
  return true;
}

}  // namespace

void run_line_reader(int fd, LineSender sender) {
  std::string line;
  std::vector<char> chunk(kReadChunkSize);
  std::size_t chunk_begin = 0;
  std::size_t chunk_end = 0;
  for (;;) {
    // Hand over every line already in the chunk before reading again, so a
    // complete line never waits for more input.
    while (chunk_begin < chunk_end) {
      const char* begin = chunk.data() + chunk_begin;
      const std::size_t available = chunk_end - chunk_begin;
      const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', available));
      if (newline == nullptr) {
        line.append(begin, available);
        chunk_begin = chunk_end;
        break;
      }
      const auto line_part = static_cast<std::size_t>(newline - begin) + 1;
      line.append(begin, line_part);
      chunk_begin += line_part;
      if (!deliver_line(line, sender)) {
        sender.send_end_of_input();
        return;
      }
      line.clear();
    }

    ssize_t got;
    do {
      got = ::read(fd, chunk.data(), chunk.size());
    } while (got < 0 && errno == EINTR);
    if (got == 0 && !line.empty()) {
      // The last line had no LF; it still counts, unless it is not UTF-8.
      static_cast<void>(deliver_line(line, sender));
    }
    if (got <= 0) {
      sender.send_end_of_input();
      return;
    }
    chunk_begin = 0;
    chunk_end = static_cast<std::size_t>(got);
  }
}

std::expected<LineReceiver, std::string> start_line_reader() {
  auto made = make_line_channel(STDIN_FILENO);
  if (!made) return std::unexpected("failed to create the line channel: " + made.error());
  LineChannel channel = std::move(*made);
  try {
    std::thread reader(run_line_reader, STDIN_FILENO, std::move(channel.sender));
    reader.detach();
  } catch (const std::system_error& error) {
    return std::unexpected("failed to spawn thread: " + error.code().message());
  }
  return std::move(channel.receiver);
}

}  // namespace qf
