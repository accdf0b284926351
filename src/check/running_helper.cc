#include "src/check/running_helper.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shared/src/fileio/file_io.h"

namespace qf::check {
namespace {

namespace fs = std::filesystem;

// A process's status file is about 1.5 KiB.
constexpr std::size_t kStatusFileLimit = 64 * 1024;

// The effective user id on the "Uid:" line of /proc/PID/status (real,
// effective, saved, file system).
std::optional<uid_t> effective_uid(const fs::path& status_file) {
  const auto text = read_whole_file(status_file.string(), kStatusFileLimit);
  if (!text) return std::nullopt;
  const std::size_t at = text->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view fields = std::string_view(*text).substr(at + 5);
  fields = fields.substr(0, fields.find('\n'));
  std::vector<std::string_view> numbers;
  while (!fields.empty()) {
    const std::size_t start = fields.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    fields.remove_prefix(start);
    const std::size_t end = fields.find_first_of(" \t");
    numbers.push_back(fields.substr(0, end));
    fields.remove_prefix(end == std::string_view::npos ? fields.size() : end);
  }
  if (numbers.size() < 2) return std::nullopt;
  uid_t uid = 0;
  const auto [end, error] =
      std::from_chars(numbers[1].data(), numbers[1].data() + numbers[1].size(), uid);
  if (error != std::errc() || end != numbers[1].data() + numbers[1].size()) return std::nullopt;
  return uid;
}

}  // namespace

std::optional<RunningHelper> find_running_helper(const fs::path& executable,
                                                 const fs::path& proc) {
  std::vector<pid_t> pids;
  std::error_code error;
  for (fs::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [rest, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse_error == std::errc() && rest == name.data() + name.size()) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  for (const pid_t pid : pids) {
    const fs::path folder = proc / std::to_string(pid);
    std::error_code link_error;
    std::string target = fs::read_symlink(folder / "exe", link_error).string();
    if (link_error) continue;
    // A binary replaced while it runs still names its old path.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    if (target != executable.string()) continue;
    if (auto uid = effective_uid(folder / "status")) return RunningHelper{pid, *uid};
  }
  return std::nullopt;
}

}  // namespace qf::check
