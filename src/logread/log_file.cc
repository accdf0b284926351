#include "src/logread/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qf::logread {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

std::string describe_errno(const std::filesystem::path& path, int error) {
  return path.string() + ": " + std::strerror(error);
}

gzFile as_gz(void* file) { return static_cast<gzFile>(file); }

}  // namespace

void LogFile::Closer::operator()(void* file) const { gzclose(as_gz(file)); }

LogFile::LogFile(std::filesystem::path path, void* file, bool compressed)
    : path_(std::move(path)), file_(file), compressed_(compressed) {
  buffer_.resize(kReadChunk);
}

std::expected<LogFile, std::string> LogFile::open(const std::filesystem::path& path) {
  // Not blocking in the open itself: a FIFO without a writer would wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(describe_errno(path, errno));
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(describe_errno(path, error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(path.string() + ": not a regular file");
  }
  unsigned char magic[2] = {0, 0};
  const ssize_t got = ::pread(fd, magic, sizeof magic, 0);
  const bool compressed = got == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  gzFile file = gzdopen(fd, "rb");
  if (file == nullptr) {
    ::close(fd);
    return std::unexpected(path.string() + ": cannot start reading (out of memory)");
  }
  return LogFile(path, file, compressed);
}

std::expected<bool, std::string> LogFile::fill() {
  if (at_end_) return false;
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  const std::size_t room = buffer_.size() - end_;
  const int got = gzread(as_gz(file_.get()), buffer_.data() + end_, static_cast<unsigned>(room));
  if (got <= 0) {
    // A compressed file cut short ends like a whole one, with its error
    // ("unexpected end of file") left for gzerror only.
    int code = Z_OK;
    const char* what = gzerror(as_gz(file_.get()), &code);
    if (code == Z_ERRNO) return std::unexpected(describe_errno(path_, errno));
    if (got < 0 || code != Z_OK) {
      return std::unexpected(path_.string() + ": " + (what != nullptr ? what : "cannot be read"));
    }
    at_end_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(got);
  return true;
}

std::expected<std::optional<LogFileLine>, std::string> LogFile::next_line() {
  line_.clear();
  bool cut = false;
  for (;;) {
    const std::string_view unread(buffer_.data() + start_, end_ - start_);
    const std::size_t lf = unread.find('\n');
    const std::string_view piece = unread.substr(0, lf);
    // The line's bytes beyond the bound are passed over, not kept.
    const std::size_t keep = std::min(piece.size(), kMaxLineBytes - line_.size());
    if (keep < piece.size()) cut = true;
    if (lf != std::string_view::npos) {
      start_ += lf + 1;
      if (line_.empty() && !cut) {
        return LogFileLine{std::string_view(buffer_.data() + start_ - lf - 1, lf), false};
      }
      line_.append(piece.substr(0, keep));
      return LogFileLine{line_, cut};
    }
    line_.append(piece.substr(0, keep));
    start_ = end_;
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      if (line_.empty() && !cut) return std::nullopt;
      return LogFileLine{line_, cut};
    }
  }
}

}  // namespace qf::logread
