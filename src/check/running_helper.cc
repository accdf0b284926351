#include "src/check/running_helper.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

namespace qf::check {
namespace {

namespace fs = std::filesystem;

// A process's status file is about 1.5 KiB; its command line is bounded
// too, and only the first word is looked at.
constexpr std::size_t kStatusFileLimit = 64 * 1024;
constexpr std::size_t kCommandLineLimit = 256 * 1024;

// Programs that start what a person types; a helper whose parent is one of
// them was started by hand. The mail server starts its helper itself.
constexpr std::string_view kShells[] = {"sh",  "bash", "dash", "zsh",  "ksh", "mksh",
                                        "csh", "tcsh", "fish", "sudo", "su",  "doas"};

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number number{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The blank-separated fields of the status line that starts with `key`
// (e.g. "Uid:"), or nothing.
std::vector<std::string_view> status_fields(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  if (!status.starts_with(key)) {
    at = status.find("\n" + std::string(key));
    if (at == std::string_view::npos) return {};
    ++at;  // past the LF
  }
  std::string_view fields = status.substr(at + key.size());
  fields = fields.substr(0, fields.find('\n'));
  std::vector<std::string_view> out;
  while (!fields.empty()) {
    const std::size_t start = fields.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    fields.remove_prefix(start);
    const std::size_t end = fields.find_first_of(" \t");
    out.push_back(fields.substr(0, end));
    fields.remove_prefix(end == std::string_view::npos ? fields.size() : end);
  }
  return out;
}

std::optional<std::string> link_target(const fs::path& link, const FileSystemCalls& calls) {
  char target[4096];
  const ssize_t length = calls.readlinkat(AT_FDCWD, link.c_str(), target, sizeof target);
  if (length < 0 || static_cast<std::size_t>(length) == sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

// Fills in the parent's name and whether it is a shell.
void describe_parent(RunningHelper& run, const fs::path& proc, const FileSystemCalls& calls) {
  const fs::path folder = proc / std::to_string(run.parent_pid);
  if (auto comm = read_whole_file((folder / "comm").string(), kStatusFileLimit, calls)) {
    run.parent_name = comm->substr(0, comm->find('\n'));
  }
  std::string first_word;
  if (auto cmdline = read_whole_file((folder / "cmdline").string(), kCommandLineLimit, calls)) {
    first_word = cmdline->substr(0, cmdline->find('\0'));
  }
  // A login shell is started with "-" before its name.
  const bool login_shell = first_word.starts_with('-');
  const std::string base = fs::path(first_word).filename().string();
  const auto is_shell = [](std::string_view name) {
    return std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells);
  };
  run.started_by_hand = login_shell || is_shell(run.parent_name) || is_shell(base);
}

}  // namespace

std::vector<RunningHelper> find_running_helpers(const fs::path& executable, const fs::path& proc,
                                                const FileSystemCalls& calls) {
  std::vector<pid_t> pids;
  std::error_code error;
  for (fs::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
    if (auto pid = parse_number<pid_t>(it->path().filename().string())) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<RunningHelper> runs;
  for (const pid_t pid : pids) {
    const fs::path folder = proc / std::to_string(pid);
    auto target = link_target(folder / "exe", calls);
    if (!target) continue;
    // A binary replaced while it runs still names its old path.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target->ends_with(kDeleted)) target->resize(target->size() - kDeleted.size());
    if (*target != executable.string()) continue;
    const auto status = read_whole_file((folder / "status").string(), kStatusFileLimit, calls);
    if (!status) continue;
    const std::vector<std::string_view> uids = status_fields(*status, "Uid:");
    const std::vector<std::string_view> parent = status_fields(*status, "PPid:");
    // Real, effective, saved and file system user: the effective one counts.
    if (uids.size() < 2 || parent.empty()) continue;
    const auto uid = parse_number<uid_t>(uids[1]);
    const auto parent_pid = parse_number<pid_t>(parent[0]);
    if (!uid || !parent_pid) continue;
    RunningHelper run{pid, *uid, *parent_pid, "", false};
    describe_parent(run, proc, calls);
    runs.push_back(std::move(run));
  }
  return runs;
}

RunningHelperVerdict weigh_running_helpers(std::span<const RunningHelper> runs) {
  RunningHelperVerdict verdict;
  for (const RunningHelper& run : runs) {
    if (!run.started_by_hand) {
      verdict.taken = run;
      break;
    }
  }
  for (const RunningHelper& run : runs) {
    if (verdict.taken && run.uid == verdict.taken->uid) continue;
    (run.started_by_hand ? verdict.by_hand : verdict.disagreeing).push_back(run);
  }
  return verdict;
}

}  // namespace qf::check
