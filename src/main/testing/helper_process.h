// Test support: runs the quillon-filter binary as the mail server does, as
// a child process with pipes on its standard input, output and error, in a
// scratch folder that holds a copy of the binary (its program directory).
// Used by the black-box tests and the reliability tools. Header-only; not
// thread-safe (one Helper per thread), except that one thread may send
// while another reads the output.
//
// With QF_HELPER_WRAPPER set (e.g. "valgrind --error-exitcode=99 ..."), the
// helper is started through that command, the binary's path its last word.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>


#include "shared/src/fileio/file_io.h"

extern char** environ;

namespace qf::harness {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous limits: the machine running the tests is shared and may be slow.
inline constexpr auto kAnswerTimeout = 20s;
inline constexpr auto kExitTimeout = 30s;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

inline std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

using qf::UniqueFd;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

inline Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What the child does to itself between fork and exec: the fault cases
// need limits, ignored signals or a lower privilege than the test's own.
struct ChildSetup {
  std::vector<std::pair<int, rlim_t>> rlimits{};  // resource, soft and hard limit
  std::vector<int> ignored_signals{};             // set to SIG_IGN before exec
  std::optional<uid_t> run_as{};                  // groups, gid and uid dropped to this id
  std::vector<std::string> env{};                 // "NAME=value", added or replacing
  std::string early_input{};                      // in the stdin pipe before the fork
};

// Tells the parent which step of the child's set-up failed, and why.
struct ChildFailure {
  int step;
  int error;
};
inline constexpr const char* kChildSteps[] = {"chdir", "dup2",   "setrlimit", "sigaction",
                                       "setgroups", "setgid", "setuid",    "execve"};

inline std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    const bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                        [&](const std::string& o) {
                                          return std::string_view(o).substr(0, o.find('=')) == name;
                                        });
    if (!overridden) env.emplace_back(text);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

inline std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "unknown wait status " + std::to_string(status);
}

// The words of QF_HELPER_WRAPPER (split at spaces), for starting the
// helper through a checker such as valgrind; empty when the variable is
// unset. The first word is looked up in PATH when it holds no "/".
inline std::vector<std::string> helper_wrapper() {
  std::vector<std::string> words;
  const char* text = std::getenv("QF_HELPER_WRAPPER");
  if (text == nullptr) return words;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (end > 0) words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (!words.empty() && words[0].find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
      const std::size_t end = std::min(dirs.find(':'), dirs.size());
      const fs::path candidate = fs::path(dirs.substr(0, end)) / words[0];
      if (::access(candidate.c_str(), X_OK) == 0) {
        words[0] = candidate.string();
        break;
      }
      dirs.remove_prefix(std::min(end + 1, dirs.size()));
    }
  }
  return words;
}

// One run of the helper binary as the mail server's child process.
class Helper {
 public:
  Helper() = default;
  ~Helper() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Owns a child process and its pipes.
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Starts `binary` with `dir` as working directory. Returns empty text on
  // success, else which step of starting the child failed and why.
  std::string start(const fs::path& binary, const fs::path& dir, const ChildSetup& setup) {
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    Pipe report = make_pipe();
    if (!setup.early_input.empty()) {
      // More than a pipe's capacity would block here, before any reader exists.
      if (setup.early_input.size() > 60000) return "early input too large for the pipe";
      if (::write(in.write_end.get(), setup.early_input.data(), setup.early_input.size()) !=
          static_cast<ssize_t>(setup.early_input.size())) {
        return "writing early input failed";
      }
    }

    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed.
    std::vector<std::string> command = helper_wrapper();
    command.push_back(binary.string());
    const std::string dir_text = dir.string();
    const std::vector<std::string> env = child_environment(setup.env);
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
      run_child(command[0].c_str(), dir_text.c_str(), argv.data(), envp.data(), in, out, err,
                report.write_end.get(), setup);
    }
    pid_ = pid;
    report.write_end.reset();
    in.read_end.reset();
    out.write_end.reset();
    err.write_end.reset();
    stdin_ = std::move(in.write_end);
    stdout_ = std::move(out.read_end);
    stderr_ = std::move(err.read_end);

    ChildFailure failure{};
    ssize_t got;
    do {
      got = ::read(report.read_end.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) {
      wait_exit(kExitTimeout);
      return std::string(kChildSteps[failure.step]) + ": " + std::strerror(failure.error);
    }
    return {};
  }

  // Writes all of `bytes` to the helper's standard input.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(stdin_.get(), bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  void close_stdin() { stdin_.reset(); }
  // The mail server stops reading: the helper's writes fail from now on.
  void close_stdout() { stdout_.reset(); }

  // Returns the next line of standard output, its "\n" (and any "\r")
  // included, or empty text when none is complete within `timeout` or the
  // output ended.
  std::string read_line(Clock::duration timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      if (const std::size_t end = out_buffer_.find('\n'); end != std::string::npos) {
        std::string line = out_buffer_.substr(0, end + 1);
        out_buffer_.erase(0, end + 1);
        return line;
      }
      if (!read_some(stdout_, out_buffer_, deadline)) return {};
    }
  }

  // Returns everything left on standard output until it ends (or until
  // `timeout`, with what had come by then).
  std::string read_to_end(Clock::duration timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (read_some(stdout_, out_buffer_, deadline)) {
    }
    return std::exchange(out_buffer_, {});
  }

  // Returns "exited N" or "killed by signal N"; a helper still running
  // after `timeout` is killed so that no test hangs.
  std::string wait_exit(Clock::duration timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (running()) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
        return "still running after the timeout (killed)";
      }
      std::this_thread::sleep_for(10ms);
    }
    return describe_wait_status(*status_);
  }

  // True while the process has not ended.
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) status_ = status;
    return !status_;
  }

  bool started() const { return pid_ > 0; }

  // The child's process id, -1 before start. Under a wrapper that execs
  // the helper in the same process (valgrind does) it is the helper's.
  pid_t pid() const { return pid_; }

  // Everything the helper wrote to standard error. REQUIRES: it has ended.
  std::string stderr_text() {
    std::string text;
    const Clock::time_point deadline = Clock::now() + 5s;
    while (read_some(stderr_, text, deadline)) {
    }
    return text;
  }

 private:
  // Reports the failed step of the child's set-up to the parent and ends.
  [[noreturn]] static void fail_child(int report_fd, int step) {
    const ChildFailure failure{step, errno};
    [[maybe_unused]] const ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
  }

  [[noreturn]] static void run_child(const char* binary, const char* dir, char** argv,
                                     char** envp, const Pipe& in, const Pipe& out,
                                     const Pipe& err, int report_fd, const ChildSetup& setup) {
    auto fail = [report_fd](int step) { fail_child(report_fd, step); };
    if (::chdir(dir) != 0) fail(0);
    if (::dup2(in.read_end.get(), 0) < 0 || ::dup2(out.write_end.get(), 1) < 0 ||
        ::dup2(err.write_end.get(), 2) < 0) {
      fail(1);
    }
    for (const auto& [resource, limit] : setup.rlimits) {
      const rlimit value{limit, limit};
      if (::setrlimit(resource, &value) != 0) fail(2);
    }
    // The helper must ignore SIGPIPE by itself: start it with the default
    // dispositions and mask a mail server would hand down.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    if (::sigaction(SIGPIPE, &action, nullptr) != 0) fail(3);
    action.sa_handler = SIG_IGN;
    for (const int signal_number : setup.ignored_signals) {
      if (::sigaction(signal_number, &action, nullptr) != 0) fail(3);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setup.run_as) {
      if (::setgroups(0, nullptr) != 0) fail(4);
      if (::setgid(*setup.run_as) != 0) fail(5);
      if (::setuid(*setup.run_as) != 0) fail(6);
    }
    ::execve(binary, argv, envp);
    fail_child(report_fd, 7);
  }

  // Reads what is available from `fd` into `buffer`, waiting until
  // `deadline`. Returns false at the end of the stream or at the deadline.
  static bool read_some(const UniqueFd& fd, std::string& buffer, Clock::time_point deadline) {
    if (!fd.valid()) return false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting{fd.get(), POLLIN, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[65536];
      const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::string out_buffer_;
};

// A fresh folder holding a copy of the helper binary (its program
// directory) and serving as its working directory. Removed at the end.
class Sandbox {
 public:
  Sandbox(const fs::path& binary, const fs::path& samples_dir) : samples_dir_(samples_dir) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/qf-blackbox-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir_ = pattern;
    fs::copy_file(binary, this->binary());
    fs::permissions(this->binary(), fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Owns a folder on disk.
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path binary() const { return dir_ / "quillon-filter"; }
  fs::path log_path() const { return dir_ / "quillon-filter.log"; }
  fs::path path(std::string_view relative) const { return dir_ / relative; }

  // `text` with every "%T" replaced by this folder's path.
  std::string expand(std::string_view text) const {
    return replace_all(std::string(text), "%T", dir_.string());
  }

  // Writes quillon-filter.cfg beside the binary.
  void write_config(std::string_view text) const {
    write_file(dir_ / "quillon-filter.cfg", expand(text));
  }

  // Copies samples/queue/`name` to `relative` inside this folder and
  // returns its path.
  fs::path add_sample(std::string_view name, std::string_view relative) const {
    const fs::path target = dir_ / relative;
    write_file(target, read_file(samples_dir_ / "queue" / name));
    return target;
  }

 private:
  fs::path dir_;
  fs::path samples_dir_;
};

// True when `text` is a "YYYY-MM-DD HH:MM:SS" timestamp with fields in range.
inline bool is_timestamp(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  auto field = [text](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  return field(5) >= 1 && field(5) <= 12 && field(8) >= 1 && field(8) <= 31 &&
         field(11) <= 23 && field(14) <= 59 && field(17) <= 59;
}

// Each log line as "LEVEL message", after checking its shape; a line of
// another shape comes out as "malformed: ..." so that comparisons show it.
inline std::vector<std::string> log_records(std::string_view text) {
  std::vector<std::string> records;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const std::string_view rest = line.size() > 20 ? line.substr(20) : std::string_view();
    const std::string_view level = rest.substr(0, rest.find(' '));
    const bool known_level =
        level == "ERROR" || level == "WARN" || level == "INFO" || level == "DEBUG";
    if (end == std::string_view::npos) {
      records.push_back("unterminated: " + std::string(line));
    } else if (is_timestamp(line.substr(0, 19)) && line.size() > 20 && line[19] == ' ' &&
               known_level && rest.size() > level.size() && line.find('\r') == line.npos) {
      records.emplace_back(rest);
    } else {
      records.push_back("malformed: " + std::string(line));
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return records;
}

}  // namespace qf::harness
