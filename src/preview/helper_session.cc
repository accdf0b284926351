/*
 * Starts the helper as a child process on two pipes and holds a conversation of numbered commands
 * with it. drive_helper sends each command through exchange, which pairs one send_line with one
 * read_line, and collects the exit status with wait_exit at the end. Errors travel upwards as
 * text, and the callers put the failed command in front. pid_ and reaped_ together say whether a
 * child still has to be waited for, and the destructor, the move constructor and wait_exit all
 * keep to that.
 */
#include "src/preview/helper_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// POSIX leaves this declaration to the program. It has to stand outside the namespace to name the
// C library's variable.
extern char** environ;

namespace qf::preview {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Compared with the whole line once its CR is gone; a line that merely starts like this is handed
// out as an answer.
constexpr std::string_view kKeepalive = "* keepalive";

// Takes the error number as an argument because posix_spawn returns its error instead of setting
// errno.
std::string os_error(std::string_view what, int error_number) {
  return std::string(what) + ": " + std::strerror(error_number);
}

// drive_helper compares this text with "exit status 0", so the wording here and the comparison
// there must change together.
std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  // Holds two initialised objects.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The first of the pair is the read end, the second the write end.
std::expected<std::pair<UniqueFd, UniqueFd>, std::string> make_pipe() {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the helper. Otherwise it would hold the
  // write end of its own input and never see that input end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error("pipe", errno));
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

// Sends one command and checks its answer.
std::expected<void, std::string> exchange(HelperProcess& helper, const std::string& token,
                                          std::string_view command, std::string_view expected,
                                          std::chrono::milliseconds timeout) {
  if (auto sent = helper.send_line(token + " " + std::string(command)); !sent) {
    return std::unexpected("could not send " + std::string(command) + ": " + sent.error());
  }
  auto answer = helper.read_line(timeout);
  if (!answer) {
    return std::unexpected("no answer to " + std::string(command) + ": " + answer.error());
  }
  // The whole line must match, token included. For token "3" and expected "OK" only "3 OK" passes,
  // so a late answer to command 2 is not taken for this one.
  const std::string wanted = token + " " + std::string(expected);
  if (*answer != wanted) {
    return std::unexpected("answered \"" + *answer + "\" to " + std::string(command) +
                           " instead of \"" + wanted + "\"");
  }
  return {};
}

}  // namespace

std::expected<ScratchFolder, std::string> ScratchFolder::create() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp writes the folder's real name over the six X, so the pattern must be a writable
  // string, and afterwards it holds the path.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quillon-filter-preview.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(os_error(
        "cannot make a scratch folder in " + pattern.substr(0, pattern.rfind('/')), errno));
  }
  // FILE lines and log_dir need an absolute path, also for a relative TMPDIR.
  std::error_code error;
  fs::path folder = fs::absolute(fs::path(pattern), error);
  if (error) {
    // No ScratchFolder owns the new folder yet, so no destructor would remove it.
    fs::remove(fs::path(pattern), error);
    return std::unexpected("cannot find the absolute path of " + pattern);
  }
  return ScratchFolder(std::move(folder));
}

// The source is left with an empty path, which the destructor takes as nothing to remove. A plain
// move would leave its content unspecified.
ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())) {}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  // The overload with an error code keeps a file system error from being thrown out of the
  // destructor; a folder that cannot be removed stays behind.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::expected<HelperProcess, std::string> HelperProcess::start(const fs::path& binary,
                                                               const fs::path& working_dir) {
  // The helper reads from input->first and writes to output->second; the other two ends go to the
  // HelperProcess. If the parent held on to output->second, read_line would never see the output
  // end.
  auto input = make_pipe();
  if (!input) return std::unexpected(input.error());
  auto output = make_pipe();
  if (!output) return std::unexpected(output.error());

  // The actions run in the child in the order they are added. The copies that dup2 makes on 0 and
  // 1 do not carry close-on-exec, so they outlive the start of the program.
  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(&setup.actions, input->first.get(), 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, output->second.get(), 1);
  ::posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addchdir_np(&setup.actions, working_dir.c_str());
  // The preview ignores SIGPIPE; the helper is to start as the mail server
  // would start it, with the default action and no blocked signal.
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  // An empty set means that no signal is blocked. This set and the one above take effect only
  // through the two flags set below.
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  ::posix_spawnattr_setsigmask(&setup.attributes, &none);
  ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv needs writable characters, which binary.string() alone would give only as a temporary;
  // this copy lives until the call is over.
  std::string program = binary.string();
  std::vector<char*> argv = {program.data(), nullptr};
  pid_t pid = -1;
  if (const int error_number = ::posix_spawn(&pid, program.c_str(), &setup.actions,
                                             &setup.attributes, argv.data(), environ);
      error_number != 0) {
    return std::unexpected(os_error("cannot run " + program, error_number));
  }
  return HelperProcess(pid, std::move(input->second), std::move(output->first));
}

// The source ends up with pid -1 and marked as reaped, so its destructor does not kill the child
// that now belongs here. Output already read moves along, or the start of a line would be lost.
HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      pending_(std::move(other.pending_)) {}

HelperProcess::~HelperProcess() {
  // Once a child is reaped the system may give its number to another process, which the kill would
  // then hit.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Without this wait the killed child would stay as a zombie. A signal that interrupts the wait
  // only repeats it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::expected<void, std::string> HelperProcess::send_line(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  // As SIGPIPE is ignored in the preview, writing to a helper that is gone comes back as an error
  // here and does not end the process.
  if (auto written = write_all(input_.get(), bytes); !written) {
    return std::unexpected(written.error().describe());
  }
  return {};
}

std::expected<std::string, std::string> HelperProcess::read_line(
    std::chrono::milliseconds timeout) {
  // Fixed once for the whole call, so keepalive lines do not extend it: with a limit of 120 s, a
  // keepalive after 50 s leaves 70 s.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // Looks at the stored output before waiting, because one read can bring several lines. From "3
    // OK\r\n4 O" the call returns "3 OK" and leaves "4 O" for the next one.
    if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line.ends_with('\r')) line.pop_back();
      if (line == kKeepalive) continue;
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected("no answer within the time limit");
    pollfd waiting{output_.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(os_error("poll", errno));
    // The check at the top of the loop reports the timeout, so there is one place for it.
    if (ready == 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(output_.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_error("read", errno));
    // Reached when the helper has closed its output, which poll also reports as ready. A last
    // piece without a line feed is not handed out.
    if (got == 0) return std::unexpected("the helper's output ended");
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::expected<std::string, std::string> HelperProcess::wait_exit(
    std::chrono::milliseconds timeout) {
  // The status can be collected once only, so a second call after a finished wait fails here.
  if (reaped_ || pid_ <= 0) return std::unexpected("the helper was not running");
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // waitpid has no time limit of its own, so it is asked without blocking every 10 ms. Asking
    // before looking at the deadline means that even a timeout of 0 finds a child that has already
    // ended.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return describe_wait_status(status);
    }
    if (done < 0 && errno != EINTR) {
      // After such an error there is no child left to wait for; the mark keeps the destructor from
      // sending a signal to that number.
      reaped_ = true;
      return std::unexpected(os_error("waitpid", errno));
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      return std::unexpected("the helper did not end within the time limit and was killed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string preview_config_text(std::string_view config_text, std::string_view log_dir) {
  std::string text(config_text);
  // A last line without LF, or ending in a CR alone, would swallow ours.
  text += "\n# Set by quillon-filter-preview for the copies it works on:\n";
  text += "modify_files=true\n";
  text += "log_level=4\n";
  text += "log_dir=" + std::string(log_dir) + "\n";
  return text;
}

HelperRunResult drive_helper(HelperProcess& helper, std::span<const std::string> paths,
                             std::chrono::milliseconds answer_timeout) {
  HelperRunResult result;
  std::size_t sequence = 1;
  // Each command gets its own number. Two paths give "1 INTF", "2 FILE a", "3 FILE b" and "4
  // QUIT", answered by "1 INTF 1", "2 OK", "3 OK" and "4 OK".
  auto next_token = [&sequence] { return std::to_string(sequence++); };

  if (auto done = exchange(helper, next_token(), "INTF", "INTF 1", answer_timeout); !done) {
    result.failure = done.error();
    return result;
  }
  for (const std::string& path : paths) {
    if (auto done = exchange(helper, next_token(), "FILE " + path, "OK", answer_timeout); !done) {
      result.failure = done.error();
      // A helper that crashed usually shows up as ended output, so a short wait adds its exit
      // status or signal to the message. If it still runs after the second, wait_exit kills it and
      // the message stays as it is.
      if (auto ended = helper.wait_exit(std::chrono::seconds(1)); ended) {
        *result.failure += " (the helper ended: " + *ended + ")";
      }
      return result;
    }
    // Counted only after the right answer, so after a failed FILE command this is also the
    // position in `paths` of the file that failed.
    ++result.files_answered;
  }
  if (auto done = exchange(helper, next_token(), "QUIT", "OK", answer_timeout); !done) {
    result.failure = done.error();
    return result;
  }
  auto ended = helper.wait_exit(kExitTimeout);
  if (!ended) {
    // A bad exit is a failure even when every file was answered; files_answered keeps its full
    // count.
    result.failure = ended.error();
  } else if (*ended != "exit status 0") {
    result.failure = "the helper ended with " + *ended + " after QUIT";
  }
  return result;
}

}  // namespace qf::preview
