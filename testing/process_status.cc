/*
 * Looks up one memory figure in the text of a process's /proc status file and gives it in bytes.
 * Both public overloads only choose a path; figure_of reads the start of that file into a stack
 * buffer and closes it, then figure_in searches the text line by line. A failure at each step ends
 * in nullopt, so a caller cannot tell a vanished process from a missing field.
 */
#include "testing/process_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>

namespace qf::test {

namespace {

// The memory lines come near the top of the status file; the long lists of
// CPUs and nodes after them may be cut off without loss.
constexpr std::size_t kStatusLimit = 8192;

std::optional<std::size_t> figure_in(std::string_view status, std::string_view field) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    // The size test comes first so that the colon's index stays inside the line; the colon keeps
    // "VmHW" from matching "VmHWM:".
    if (line.size() <= field.size() || !line.starts_with(field) || line[field.size()] != ':') {
      continue;
    }
    line.remove_prefix(field.size() + 1);
    // On an all-blank rest the search gives npos, which min cuts to the line's length, as
    // remove_prefix must not pass the end.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    std::size_t kilobytes = 0;
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kilobytes);
    // "VmRSS:\t  12 kB" parses 12, leaves exactly " kB" and returns 12288.
    if (error != std::errc() || std::string_view(rest, line.data() + line.size()) != " kB") {
      return std::nullopt;
    }
    if (kilobytes > std::numeric_limits<std::size_t>::max() / 1024) return std::nullopt;
    return kilobytes * 1024;
  }
  return std::nullopt;
}

std::optional<std::size_t> figure_of(const char* status_path, std::string_view field) {
  if (field.empty()) return std::nullopt;
  const int fd = ::open(status_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, kStatusLimit> buffer;
  std::size_t size = 0;
  // One read may return less than asked, so reading goes on until end of file or a full buffer.
  while (size < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + size, buffer.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return figure_in(std::string_view(buffer.data(), size), field);
}

}  // namespace

std::optional<std::size_t> status_bytes(pid_t pid, std::string_view field) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  return figure_of(path.c_str(), field);
}

std::optional<std::size_t> status_bytes(std::string_view field) {
  return figure_of("/proc/self/status", field);
}

}  // namespace qf::test
