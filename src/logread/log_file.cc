/*
 * Reads a plain or gzip log in chunks and hands it out as lines. open checks the file, reads the
 * first chunk and decides from its first bytes whether a decompressor is needed. From then on
 * next_line takes lines from buffer_ and calls fill when it runs dry; fill gets more through
 * read_raw, or through inflate_into, which itself uses read_raw to refill input_. produced_ is
 * held against limit_ in fill, so both kinds of file are bounded in one place.
 */
#include "src/logread/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "shared/src/fileio/path_walk.h"

namespace qf::logread {
namespace {

// Size of one read and of buffer_. It is far below kMaxLineBytes, so a line that lies whole in the
// buffer is never one to cut.
constexpr std::size_t kReadChunk = 64 * 1024;

// The casts matter where char is signed: 0x8b would then compare as a negative number. Fewer than
// two bytes count as plain, which covers the empty file.
bool starts_like_gzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

// zlib may leave `msg` null, so a fixed text stands in for it.
FileError gzip_error(const z_stream& stream, int code) {
  if (code == Z_MEM_ERROR) return FileError{0, "out of memory while decompressing"};
  return FileError{0, std::string("not valid gzip data (") +
                          (stream.msg != nullptr ? stream.msg : "corrupt stream") + ")"};
}

}  // namespace

// inflateEnd frees what zlib allocated behind the stream, delete the struct itself; the order
// cannot be swapped.
void LogFile::InflateEnd::operator()(z_stream_s* stream) const {
  inflateEnd(stream);
  delete stream;
}

LogFile::LogFile(UniqueFd fd, const FileSystemCalls& calls, std::uint64_t limit)
    : calls_(&calls), fd_(std::move(fd)), limit_(limit) {}

LogFile::~LogFile() = default;
// Moving hands over the pointer and leaves the z_stream at its heap address, which zlib's inner
// state refers back to.
LogFile::LogFile(LogFile&&) noexcept = default;
LogFile& LogFile::operator=(LogFile&&) noexcept = default;

std::expected<LogFile, FileError> LogFile::open(const std::filesystem::path& path,
                                                const FileSystemCalls& calls) {
  // Walked as the helper walks its paths; not blocking in the open itself,
  // where a FIFO without a writer would wait.
  auto entry = open_parent_folder(path.string(), calls);
  if (!entry) return std::unexpected(entry.error());
  // O_NOCTTY matters because a terminal may be opened here before fstat can refuse it; it must not
  // become the controlling terminal.
  auto opened =
      open_folder_entry(entry->folder.get(), entry->name, O_RDONLY | O_NOCTTY | O_NONBLOCK, calls);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd fd = std::move(opened->fd);
  struct stat info {};
  if (calls.fstat(fd.get(), &info) != 0) return std::unexpected(FileError::last());
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_a_regular_file(info.st_mode));

  // A negative size would become a huge limit once converted to unsigned.
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  LogFile file(std::move(fd), calls, size);
  file.input_.resize(kReadChunk);
  auto got = file.read_raw(file.input_.data(), file.input_.size());
  if (!got) return std::unexpected(got.error());
  file.input_.resize(*got);
  file.buffer_.resize(kReadChunk);
  if (!starts_like_gzip(file.input_)) {
    // A plain file: what was read is its first bytes.
    file.input_.swap(file.buffer_);
    // Back to full size, because fill takes buffer_.size() - end_ as the free room; the bytes that
    // count are those before end_.
    file.buffer_.resize(kReadChunk);
    file.end_ = *got;
    file.produced_ = *got;
    file.input_.clear();
    file.input_.shrink_to_fit();
    return file;
  }
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Tests by division so that the product cannot overflow. A compressed file of 1 MiB may give 1 *
  // 128 + 64 = 192 MiB.
  file.limit_ = size > (most - kExpansionAllowance) / kMaxExpansion
                    ? most
                    : size * kMaxExpansion + kExpansionAllowance;
  // The braces zero the struct, and null allocator fields make zlib use its default ones.
  file.inflater_.reset(new (std::nothrow) z_stream_s{});
  if (file.inflater_ == nullptr) return std::unexpected(FileError::from_errno(ENOMEM));
  // 16 + 15: a gzip header and the largest window.
  if (const int code = inflateInit2(file.inflater_.get(), 16 + 15); code != Z_OK) {
    // Made before the stream is deleted, since gzip_error reads its msg.
    const FileError error = gzip_error(*file.inflater_, code);
    delete file.inflater_.release();  // inflateEnd is only for a stream set up
    return std::unexpected(error);
  }
  return file;
}

// Reads the plain bytes of the file as they lie, up to `room`, retrying an
// interrupted read; 0 at the end.
std::expected<std::size_t, FileError> LogFile::read_raw(char* into, std::size_t room) {
  // May return less than `room`; callers treat only 0 as the end.
  for (;;) {
    const ssize_t got = calls_->read(fd_.get(), into, room);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(FileError::last());
  }
}

// Decompresses into `into`, reading compressed bytes as they are needed;
// 0 at the end of the last gzip member. Bytes after a member that do not
// start another one are passed over, as gzip does.
std::expected<std::size_t, FileError> LogFile::inflate_into(char* into, std::size_t room) {
  if (inflate_done_) return 0;
  z_stream& stream = *inflater_;
  std::size_t made = 0;
  // Returning 0 means the end to fill, so a pass that used up input without giving output, such as
  // one over a gzip header, has to go round again.
  while (made == 0) {
    if (input_start_ == input_.size()) {
      if (input_ended_) return std::unexpected(FileError{0, "unexpected end of file"});
      input_.resize(kReadChunk);
      auto got = read_raw(input_.data(), input_.size());
      if (!got) return std::unexpected(got.error());
      input_.resize(*got);
      input_start_ = 0;
      if (*got == 0) input_ended_ = true;
    }
    // Set anew on each pass, because input_ may have been refilled and `into` differs between
    // calls.
    stream.next_in = reinterpret_cast<Bytef*>(input_.data() + input_start_);
    stream.avail_in = static_cast<uInt>(input_.size() - input_start_);
    stream.next_out = reinterpret_cast<Bytef*>(into);
    stream.avail_out = static_cast<uInt>(room);
    const int code = inflate(&stream, Z_NO_FLUSH);
    input_start_ = input_.size() - stream.avail_in;
    made = room - stream.avail_out;
    if (code == Z_STREAM_END) {
      if (input_start_ == input_.size() && !input_ended_) {
        // Whether another member follows shows only in the next read.
        input_.resize(kReadChunk);
        auto got = read_raw(input_.data(), input_.size());
        if (!got) return std::unexpected(got.error());
        input_.resize(*got);
        input_start_ = 0;
      }
      // Setting inflate_done_ makes the next call return 0, so the last bytes made are still
      // delivered first.
      if (!starts_like_gzip(std::string_view(input_).substr(input_start_))) {
        inflate_done_ = true;
        return made;
      }
      // Another member follows directly; the stream is reused for it, and output of both reads as
      // one text.
      if (const int reset = inflateReset(&stream); reset != Z_OK) {
        return std::unexpected(gzip_error(stream, reset));
      }
    } else if (code == Z_BUF_ERROR && input_ended_ && input_start_ == input_.size()) {
      // inflate can get no further and no input is left: the file was cut off inside a member.
      // With input still to come, Z_BUF_ERROR is harmless and the loop goes on.
      return std::unexpected(FileError{0, "unexpected end of file"});
    } else if (code != Z_OK && code != Z_BUF_ERROR) {
      return std::unexpected(gzip_error(stream, code));
    }
  }
  return made;
}

// Returns true when bytes were added and false at the end. It overwrites buffer_, so whatever
// next_line still needs from there must be in line_ by now.
std::expected<bool, FileError> LogFile::fill() {
  if (at_end_) return false;
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  std::size_t room = buffer_.size() - end_;
  if (!compressed()) {
    // produced_ can exceed limit_ if the file grew between fstat and the first read, and a bare
    // subtraction would wrap. For a log of 100000 bytes whose first read gave 65536, 34464 are
    // left.
    const std::uint64_t left = produced_ < limit_ ? limit_ - produced_ : 0;
    room = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
  }
  if (room == 0) {
    at_end_ = true;
    return false;
  }
  auto got = compressed() ? inflate_into(buffer_.data() + end_, room)
                          : read_raw(buffer_.data() + end_, room);
  if (!got) return std::unexpected(got.error());
  if (*got == 0) {
    at_end_ = true;
    return false;
  }
  produced_ += *got;
  // Reached by compressed files alone, as the room of a plain one is capped above. end_ is not
  // advanced, so the chunk that crosses the limit is not given out, and at_end_ makes later calls
  // report the end.
  if (produced_ > limit_) {
    at_end_ = true;
    return std::unexpected(FileError{
        0, "decompressed to more than " + std::to_string(limit_) + " bytes (" +
               std::to_string(kMaxExpansion) + " times its size and " +
               std::to_string(kExpansionAllowance >> 20) + " MiB), not read further"});
  }
  end_ += *got;
  return true;
}

// A line that lies whole in buffer_ is returned as a view without copying; one that spans a refill
// is gathered in line_.
std::expected<std::optional<LogFileLine>, FileError> LogFile::next_line() {
  // Clears the flag, so the line is repeated once. No fill has run since it was returned, so its
  // offsets still hold.
  if (std::exchange(held_, false)) {
    const std::string_view text =
        last_in_line_ ? std::string_view(line_)
                      : std::string_view(buffer_).substr(last_offset_, last_size_);
    return LogFileLine{text, last_cut_};
  }
  line_.clear();
  bool cut = false;
  auto give = [&](bool in_line, std::size_t offset, std::size_t size) {
    last_in_line_ = in_line;
    last_offset_ = offset;
    last_size_ = size;
    last_cut_ = cut;
    const std::string_view text =
        in_line ? std::string_view(line_) : std::string_view(buffer_).substr(offset, size);
    return LogFileLine{text, cut};
  };
  for (;;) {
    const std::string_view unread(buffer_.data() + start_, end_ - start_);
    const std::size_t lf = unread.find('\n');
    const std::string_view piece = unread.substr(0, lf);
    // The line's bytes beyond the bound are passed over, not kept.
    const std::size_t keep = std::min(piece.size(), kMaxLineBytes - line_.size());
    // A line of exactly 1048576 bytes is not cut; with one byte more, that byte is dropped and
    // `cut` set. line_ never grows past the bound, so the subtraction above cannot wrap.
    if (keep < piece.size()) cut = true;
    if (lf != std::string_view::npos) {
      const std::size_t at = start_;
      start_ += lf + 1;
      if (line_.empty() && !cut) return give(false, at, lf);
      line_.append(piece.substr(0, keep));
      return give(true, 0, 0);
    }
    line_.append(piece.substr(0, keep));
    // Everything unread is now in line_ or passed over, which lets fill use the whole buffer.
    start_ = end_;
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // A file that ends with an LF gives no extra empty line here, while a last line without one
      // is still returned.
      if (line_.empty() && !cut) return std::nullopt;
      return give(true, 0, 0);
    }
  }
}

}  // namespace qf::logread
