#include "src/service/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shared/src/text/text.h"

namespace qf {
namespace {

constexpr std::size_t kReadChunkSize = 64 * 1024;

// The input line being read: its start, up to kMaxLineBytes, and the count
// of the bytes dropped after it. The dropped bytes are checked for UTF-8 as
// they pass, a character cut between two reads being finished by the next.
// A CR is held back until the next byte shows whether it ends the line.
class PendingLine {
 public:
  // Adds `part`, bytes of the line without its LF.
  void append(std::string_view part) {
    if (part.empty()) return;
    if (std::exchange(held_cr_, false)) add("\r");
    if (part.back() == '\r') {
      held_cr_ = true;
      part.remove_suffix(1);
    }
    add(part);
  }

  bool empty() const { return kept_.empty() && !cut_ && !held_cr_; }

  // Sends the line, which ended with LF (`at_line_end`) or with the input,
  // and makes room for the next. Returns false, sending nothing, when the
  // line is not UTF-8.
  bool deliver(LineSender& sender, bool at_line_end) {
    if (std::exchange(held_cr_, false) && !at_line_end) add("\r");
    const bool utf8 = dropped_utf8_ && unfinished_.empty() && validate_utf8(kept_).has_value();
    if (utf8) {
      // A refusal means the main thread is gone; the line is dropped.
      static_cast<void>(sender.send_line(std::string(trim_white_space(kept_)), dropped_));
    }
    kept_.clear();
    unfinished_.clear();
    dropped_ = 0;
    cut_ = false;
    dropped_utf8_ = true;
    return utf8;
  }

 private:
  void add(std::string_view part) {
    if (!cut_) {
      if (part.size() <= kMaxLineBytes - kept_.size()) {
        kept_.append(part);
        return;
      }
      const std::size_t room = kMaxLineBytes - kept_.size();
      kept_.append(part.substr(0, room));
      part.remove_prefix(room);
      cut_ = true;
      // The kept start ends with a whole character; the bytes of one the
      // limit cut in two are dropped with the rest.
      if (auto checked = validate_utf8(kept_); !checked && !checked.error().length) {
        const std::size_t start = checked.error().offset;
        const std::string tail = kept_.substr(start);
        kept_.resize(start);
        drop(tail);
      }
    }
    drop(part);
  }

  void drop(std::string_view part) {
    dropped_ += part.size();
    if (!dropped_utf8_) return;
    // First finish a character that the last part cut, one byte at a time:
    // it is at most four bytes long.
    while (!unfinished_.empty() && !part.empty()) {
      unfinished_ += part.front();
      part.remove_prefix(1);
      const auto checked = validate_utf8(unfinished_);
      if (checked) {
        unfinished_.clear();
      } else if (checked.error().length) {
        dropped_utf8_ = false;
        return;
      }
    }
    if (part.empty()) return;
    if (auto checked = validate_utf8(part); !checked) {
      if (checked.error().length) {
        dropped_utf8_ = false;
      } else {
        unfinished_ = part.substr(checked.error().offset);
      }
    }
  }

  std::string kept_;
  std::size_t dropped_ = 0;
  bool cut_ = false;
  bool dropped_utf8_ = true;
  std::string unfinished_;  // the start of a character the last part cut
  bool held_cr_ = false;
};

void read_lines(int fd, LineSender& sender) {
  PendingLine line;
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
        line.append({begin, available});
        chunk_begin = chunk_end;
        break;
      }
      const auto line_part = static_cast<std::size_t>(newline - begin);
      line.append({begin, line_part});
      chunk_begin += line_part + 1;
      if (!line.deliver(sender, true)) {
        sender.send_end_of_input();
        return;
      }
    }

    ssize_t got;
    do {
      got = ::read(fd, chunk.data(), chunk.size());
    } while (got < 0 && errno == EINTR);
    if (got == 0 && !line.empty()) {
      // The last line had no LF; it still counts, unless it is not UTF-8.
      static_cast<void>(line.deliver(sender, false));
    }
    if (got <= 0) {
      sender.send_end_of_input();
      return;
    }
    chunk_begin = 0;
    chunk_end = static_cast<std::size_t>(got);
  }
}

}  // namespace

void run_line_reader(int fd, LineSender sender) {
  // Every allocation of the reader is bounded (a chunk, one line's start,
  // the channel's queue); one that fails all the same ends the reader, and
  // releasing `sender` tells the consumer.
  try {
    read_lines(fd, sender);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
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
