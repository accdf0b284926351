/*
 * Starts a program in a child process under a chosen set-up and collects its output and its end
 * within deadlines. start() prepares everything before the fork; the child then applies the set-up
 * step by step and calls execve, and a failed step travels back over a close-on-exec pipe whose
 * plain end means success. After that the reading methods move bytes from the child's streams into
 * two buffers, and running() or wait_exit() reaps the child and records its status once.
 * run_program() puts these together for a single run. The bind-mount steps are shared with a probe
 * and with a call that changes the test process itself.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace qf::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec matters twice: a successful execve closes the report pipe, which the parent
  // waits for, and the program does not inherit the write end of its own stdin, which would keep
  // it from seeing the end of input.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The steps of the child's set-up, in order; the parent names the one
// that failed.
enum Step {
  kChdir, kDup2, kSetrlimit, kSigaction, kUnshare, kIdMaps, kMount, kSetgroups, kSetgid,
  kSetuid, kExecve,
};
// Indexed by Step, so both lists must keep the same order: kUnshare is 4 and names "unshare".
constexpr const char* kStepNames[] = {"chdir",  "dup2",      "setrlimit", "sigaction",
                                      "unshare", "id maps",  "mount",     "setgroups",
                                      "setgid", "setuid",    "execve"};

// Tells the parent which step of the child's set-up failed, and why.
struct ChildFailure {
  int step;
  int error;
};

[[noreturn]] void fail_child(int report_fd, int step) {
  // errno is taken first, before the write can change it.
  const ChildFailure failure{step, errno};
  // Nothing is left to do if this write fails. The child then leaves by _exit, so that exit
  // handlers and buffered output copied from the parent do not run a second time.
  [[maybe_unused]] const ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Everything the mount-namespace steps need, prepared before the fork:
// between fork and exec only async-signal-safe calls are allowed.
struct NamespacePlan {
  bool own_user_namespace = false;  // the test is not root
  std::string uid_map;              // "U U 1", the user mapped to itself
  std::string gid_map;
  std::vector<BindMount> mounts;
};

NamespacePlan plan_namespace(const std::vector<BindMount>& mounts) {
  NamespacePlan plan;
  plan.mounts = mounts;
  plan.own_user_namespace = ::geteuid() != 0;
  // The ids are read before unshare, because in a new user namespace without a map they would no
  // longer show. For user 1000 the line is "1000 1000 1": id inside, id outside, and a range of
  // one.
  plan.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  plan.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  return plan;
}

bool write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel accepts an id map in one write, so a short count is a failure and not continued.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Enters a mount namespace of its own and makes the bind mounts. Returns
// the failed step, or -1. Async-signal-safe.
int enter_namespace(const NamespacePlan& plan) {
  // A user other than root may mount only inside a user namespace of its own; root needs just the
  // mount namespace.
  if (::unshare(CLONE_NEWNS | (plan.own_user_namespace ? CLONE_NEWUSER : 0)) != 0) {
    return kUnshare;
  }
  // The order is required: without privileges the kernel refuses gid_map until setgroups has been
  // denied.
  if (plan.own_user_namespace &&
      (!write_proc_file("/proc/self/setgroups", "deny") ||
       !write_proc_file("/proc/self/uid_map", plan.uid_map) ||
       !write_proc_file("/proc/self/gid_map", plan.gid_map))) {
    return kIdMaps;
  }
  // Where "/" is shared, as is common, the binds would otherwise spread to the mount namespace the
  // process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kMount;
  // Made in the order given, so a later target may lie inside an earlier mount.
  for (const BindMount& mount : plan.mounts) {
    if (::mount(mount.source.c_str(), mount.target.c_str(), nullptr, MS_BIND | MS_REC,
                nullptr) != 0) {
      return kMount;
    }
  }
  return -1;
}

struct ChildPlan {
  // All pointers here are borrowed from the caller of start() or its local variables; the child
  // uses its own copy of that memory after the fork.
  const char* program;
  const char* dir;  // nullptr: stay
  char** argv;
  char** envp;
  int stdin_fd, stdout_fd, stderr_fd;
  int report_fd;
  const ChildSetup* setup;
  const NamespacePlan* name_space;  // nullptr: no bind mounts
};

[[noreturn]] void run_child(const ChildPlan& plan) {
  auto fail = [&plan](int step) { fail_child(plan.report_fd, step); };
  // Comes before the mounts and the change of user, so the folder is looked up as the parent sees
  // it. A relative program path is then resolved from this folder.
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) fail(kChdir);
  // The copies made by dup2 lack the close-on-exec flag, so just these three stay open in the
  // program.
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 ||
      ::dup2(plan.stderr_fd, 2) < 0) {
    fail(kDup2);
  }
  for (const auto& [resource, limit] : plan.setup->rlimits) {
    // Soft and hard limit are the same, so an unprivileged program cannot raise it again.
    const rlimit value{limit, limit};
    if (::setrlimit(resource, &value) != 0) fail(kSetrlimit);
  }
  // The program must ignore SIGPIPE by itself: start it with the default
  // dispositions and mask a mail server would hand down.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  if (::sigaction(SIGPIPE, &action, nullptr) != 0) fail(kSigaction);
  // An ignored signal stays ignored across execve, which is how the program inherits this. The
  // loop runs after the reset of SIGPIPE, so listing SIGPIPE there wins.
  action.sa_handler = SIG_IGN;
  for (const int signal_number : plan.setup->ignored_signals) {
    if (::sigaction(signal_number, &action, nullptr) != 0) fail(kSigaction);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.name_space != nullptr) {
    // Steps count from 0, so a negative result means success.
    if (const int step = enter_namespace(*plan.name_space); step >= 0) fail(step);
  }
  if (plan.setup->run_as) {
    // Groups first, then the group id, the user id last: after setuid the process no longer has
    // the right to change the others. The mounts above need root's rights too.
    if (::setgroups(0, nullptr) != 0) fail(kSetgroups);
    if (::setgid(*plan.setup->run_as) != 0) fail(kSetgid);
    if (::setuid(*plan.setup->run_as) != 0) fail(kSetuid);
  }
  ::execve(plan.program, plan.argv, plan.envp);
  // Reached only when execve fails, as it does not return otherwise.
  fail_child(plan.report_fd, kExecve);
}

// Reads what is available from `fd` into `buffer`, waiting until
// `deadline`. Returns false at the end of the stream (EIO from a
// pseudo-terminal counts) or at the deadline.
bool read_some(const UniqueFd& fd, std::string& buffer, Clock::time_point deadline) {
  if (!fd.valid()) return false;
  for (;;) {
    // Worked out anew on each round, so interruptions by signals do not extend the deadline. Less
    // than one millisecond left counts as none.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    // After poll this returns what is there, up to 64 KiB, without waiting for the chunk to fill.
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

}  // namespace

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "unknown wait status " + std::to_string(status);
}

std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    const bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                        [&](const std::string& o) {
                                          // Compares the whole name before '=': "TMPDIR=/x"
                                          // replaces an inherited TMPDIR but leaves TMPDIR_OLD
                                          // alone.
                                          return std::string_view(o).substr(0, o.find('=')) == name;
                                        });
    if (!overridden) env.emplace_back(text);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

std::string find_program(std::string_view name) {
  // start() passes its first word to execve, which does not search PATH, so a bare name has to be
  // resolved here first. A name that is not found comes back unchanged.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t end = std::min(dirs.find(':'), dirs.size());
    // An empty entry, as in "/bin::/usr/bin", gives the bare name, which means the current
    // directory.
    const fs::path candidate = fs::path(dirs.substr(0, end)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs.remove_prefix(std::min(end + 1, dirs.size()));
  }
  return std::string(name);
}

const std::string& private_mounts_unavailable() {
  // The probe runs once per process and its answer is kept; an empty string means that private
  // mounts work.
  static const std::string reason = [] {
    // Bind a fresh folder onto another, in a child that then just ends.
    char source[] = "/tmp/qf-mount-probe-XXXXXX";
    if (::mkdtemp(source) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
    // The folder is bound onto itself, so one is enough, and only the child's namespace sees the
    // mount.
    const NamespacePlan plan = plan_namespace({{source, source}});
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::string("pipe2: ") + std::strerror(errno);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int step = enter_namespace(plan);
      if (step >= 0) fail_child(report[1], step);
      ::_exit(0);
    }
    ::close(report[1]);
    ChildFailure failure{};
    // Ends with 0 bytes when the child exits without a report. That needs the parent's own write
    // end closed, as done above.
    const ssize_t got = pid > 0 ? ::read(report[0], &failure, sizeof failure) : 0;
    ::close(report[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    ::rmdir(source);
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (got == static_cast<ssize_t>(sizeof failure)) {
      return std::string(kStepNames[failure.step]) + ": " + std::strerror(failure.error);
    }
    return std::string();
  }();
  return reason;
}

std::string make_mounts_private_to_this_process() {
  // No mounts are made; the calling process just moves to a private mount namespace and stays
  // there. Call it before starting threads, as unshare refuses a new user namespace to a process
  // with several.
  const NamespacePlan plan = plan_namespace({});
  if (const int step = enter_namespace(plan); step >= 0) {
    return std::string(kStepNames[step]) + ": " + std::strerror(errno);
  }
  return {};
}

ChildProcess::~ChildProcess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ChildProcess::start(const std::vector<std::string>& command, const fs::path& dir,
                                const ChildSetup& setup) {
  if (command.empty()) return "no program to start";
  // Without root the mounts need a user namespace that maps a single id, in which no other user
  // can be taken on.
  if (setup.run_as && !setup.bind_mounts.empty() && ::geteuid() != 0) {
    return "bind mounts and another user need root";
  }
  std::optional<Pipe> in = make_pipe();
  std::optional<Pipe> out = make_pipe();
  std::optional<Pipe> err = make_pipe();
  std::optional<Pipe> report = make_pipe();
  if (!in || !out || !err || !report) return std::string("pipe2: ") + std::strerror(errno);
  if (setup.terminal_stdout) {
    // The terminal pair takes the place of the stdout pipe. openpty does not set close-on-exec, so
    // it is added by hand below.
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      return std::string("openpty: ") + std::strerror(errno);
    }
    out->read_end = UniqueFd(master);
    out->write_end = UniqueFd(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  if (!setup.early_input.empty()) {
    // More than a pipe's capacity would block here, before any reader exists.
    if (setup.early_input.size() > 60000) return "early input too large for the pipe";
    // Written before the fork, so the bytes are already waiting when the program first reads.
    if (::write(in->write_end.get(), setup.early_input.data(), setup.early_input.size()) !=
        static_cast<ssize_t>(setup.early_input.size())) {
      return "writing early input failed";
    }
  }

  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed.
  const std::string dir_text = dir.string();
  const std::vector<std::string> env = child_environment(setup.env);
  std::vector<char*> envp;
  // envp and argv point into the strings of `env` and `command`, which must not change or go away
  // before the fork.
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const NamespacePlan name_space = plan_namespace(setup.bind_mounts);
  const ChildPlan plan{
      .program = command[0].c_str(),
      .dir = dir_text.empty() ? nullptr : dir_text.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .stdin_fd = in->read_end.get(),
      .stdout_fd = out->write_end.get(),
      .stderr_fd = err->write_end.get(),
      .report_fd = report->write_end.get(),
      .setup = &setup,
      .name_space = setup.bind_mounts.empty() ? nullptr : &name_space,
  };

  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  // run_child does not return, so everything below runs in the parent only.
  if (pid == 0) run_child(plan);
  pid_ = pid;
  // The parent must drop the child's ends: with its own copy of a write end open, the read of the
  // report and later those of stdout and stderr would not come to an end.
  report->write_end.reset();
  in->read_end.reset();
  out->write_end.reset();
  err->write_end.reset();
  stdin_ = std::move(in->write_end);
  stdout_ = std::move(out->read_end);
  stderr_ = std::move(err->read_end);

  ChildFailure failure{};
  ssize_t got;
  do {
    // Blocks until execve has closed the pipe (0 bytes) or a failure arrives, so after a
    // successful start the program itself is already running.
    got = ::read(report->read_end.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    // The child is on its way out with status 127; waiting reaps it. The report tells more than
    // that status, so the text returned here is dropped.
    wait_exit(30s);
    return std::string(kStepNames[failure.step]) + ": " + std::strerror(failure.error);
  }
  return {};
}

bool ChildProcess::send(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (!stdin_.valid()) return false;
  return write_all(stdin_.get(), bytes).has_value();
}

// The program then reads the end of its input, once it has taken what is still in the pipe.
void ChildProcess::close_stdin() { stdin_.reset(); }

void ChildProcess::close_stdout() { stdout_.reset(); }

std::string ChildProcess::read_line(Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // The line keeps its '\n', so an empty result can only mean the end or the deadline. Of "a\nb"
    // it returns "a\n" and leaves "b" in the buffer for the next read.
    if (const std::size_t end = out_buffer_.find('\n'); end != std::string::npos) {
      std::string line = out_buffer_.substr(0, end + 1);
      out_buffer_.erase(0, end + 1);
      return line;
    }
    if (!read_some(stdout_, out_buffer_, deadline)) return {};
  }
}

std::string ChildProcess::read_to_end(Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (read_some(stdout_, out_buffer_, deadline)) {
  }
  // Also hands over what earlier read_line calls left behind, and empties the buffer.
  return std::exchange(out_buffer_, {});
}

ChildOutput ChildProcess::read_all(Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  bool out_open = stdout_.valid();
  bool err_open = stderr_.valid();
  while (out_open || err_open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // poll skips an entry whose descriptor is -1, so a finished stream drops out. Both are watched
    // together, because a program blocked on a full stderr pipe would not finish its stdout
    // either.
    pollfd fds[2] = {{out_open ? stdout_.get() : -1, POLLIN, 0},
                     {err_open ? stderr_.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // A stream with something to read gets a read that cannot block; one
    // that has ended is closed so that poll stops reporting it.
    if (fds[0].revents != 0 && !read_some(stdout_, out_buffer_, deadline)) {
      stdout_.reset();
      out_open = false;
    }
    if (fds[1].revents != 0 && !read_some(stderr_, err_buffer_, deadline)) {
      stderr_.reset();
      err_open = false;
    }
  }
  ChildOutput output;
  output.out = std::exchange(out_buffer_, {});
  output.err = std::exchange(err_buffer_, {});
  // False when the time ran out first, for example because a process the program started still
  // holds a stream open.
  output.ended = !out_open && !err_open;
  return output;
}

std::string ChildProcess::wait_exit(Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (running()) {
    // At the deadline the child is killed and reaped, and the text tells of the timeout and not of
    // the signal.
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
      return "still running after the timeout (killed)";
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!status_) return "not started";
  return describe_wait_status(*status_);
}

bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  // Does more than ask: it reaps a child that has ended and keeps its status, since a second
  // waitpid would no longer find it. While the child runs, waitpid gives 0.
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) status_ = status;
  return !status_;
}

std::string ChildProcess::stderr_text() {
  // Waits up to five seconds for the end of the stream, so on a program that keeps stderr open it
  // returns late with what has come so far.
  const Clock::time_point deadline = Clock::now() + 5s;
  while (read_some(stderr_, err_buffer_, deadline)) {
  }
  return std::exchange(err_buffer_, {});
}

ProgramRun run_program(const std::vector<std::string>& command, const std::filesystem::path& dir,
                       const ChildSetup& setup, Clock::duration timeout) {
  ChildProcess child;
  if (std::string failed = child.start(command, dir, setup); !failed.empty()) {
    return {"not started: " + failed, "", ""};
  }
  child.close_stdin();
  // Reading comes before waiting, as a program with more output than a pipe holds would not exit
  // until it is read. Each of the two steps gets the full timeout, so a run can take twice as
  // long.
  ChildOutput output = child.read_all(timeout);
  std::string status = child.wait_exit(timeout);
  return {std::move(status), std::move(output.out), std::move(output.err)};
}

}  // namespace qf::test
