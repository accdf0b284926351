// Test support: runs a program as a child process with pipes on its
// standard input, output and error (or a pseudo-terminal as its output),
// reads its output line by line or to the end with a time limit, and waits
// for it with a time limit. What the child does to itself before it starts
// the program (limits, ignored signals, a lower user, environment, input
// already waiting, a private view of some folders) is a ChildSetup.
//
//   qf::test::ChildProcess child;
//   qf::test::ChildSetup setup{.env = {"TZ=UTC0"}};
//   ASSERT_EQ(child.start({"/path/to/program", "--flag"}, work_dir, setup), "");
//   child.send("1 INTF\n");
//   EXPECT_EQ(child.read_line(20s), "1 INTF 1\r\n");
//   child.close_stdin();
//   EXPECT_EQ(child.wait_exit(30s), "exited 0");
//
// Not thread-safe (one ChildProcess per thread), except that one thread may
// send while another reads the output. A process that writes to a child that
// has ended gets SIGPIPE unless it ignores that signal.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/src/fileio/file_io.h"

namespace qf::test {

using Clock = std::chrono::steady_clock;

// `source` (a folder of the test's) is seen at `target` by the child and
// what it starts, and by nothing else on the machine.
struct BindMount {
  std::string source;
  std::string target;
};

// What the child does to itself between fork and exec.
struct ChildSetup {
  std::vector<std::pair<int, rlim_t>> rlimits{};  // resource, soft and hard limit
  std::vector<int> ignored_signals{};             // set to SIG_IGN before exec
  std::optional<uid_t> run_as{};                  // groups, gid and uid dropped to this id
  std::vector<std::string> env{};                 // "NAME=value", added or replacing
  std::string early_input{};                      // in the stdin pipe before the fork
  bool terminal_stdout = false;                   // standard output is a pseudo-terminal
  // Made in a mount namespace of the child's own (a user namespace too when
  // the test is not root), after "/" is made private so nothing leaks out.
  // REQUIRES: not combined with `run_as` unless the test is root.
  std::vector<BindMount> bind_mounts{};
};

// Returns "exited N" or "killed by signal N" for a waitpid status.
std::string describe_wait_status(int status);

// Returns this process's environment with `overrides` ("NAME=value") added
// or put in place of the variables of the same name.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides);

// Returns `name` when it holds a "/", else the first executable of that
// name in PATH, else `name` unchanged.
std::string find_program(std::string_view name);

// Returns empty text when a child can be given ChildSetup::bind_mounts on
// this machine, else why not (tried once, in a child, then remembered).
const std::string& private_mounts_unavailable();

// Moves this process into a mount namespace of its own (and a user
// namespace of its own when it is not root, mapping its user and group to
// themselves), with "/" made private: mounts it makes from now on are seen
// by it and its children only, and vanish when they end. Returns empty text
// on success, else why not. REQUIRES: the process has one thread.
std::string make_mounts_private_to_this_process();

// Both output streams of a child, read until they ended or the time ran out.
struct ChildOutput {
  std::string out;
  std::string err;
  bool ended = false;  // both streams ended before the time ran out
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // Kills a child that is still running, and reaps it.
  ~ChildProcess();
  // Owns a child process and its pipes.
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `command` (its first word the program's path, not looked up in
  // PATH) with `dir` as working directory (none: this process's). Returns
  // empty text on success, else which step of starting the child failed
  // and why. REQUIRES: not started before.
  std::string start(const std::vector<std::string>& command, const std::filesystem::path& dir,
                    const ChildSetup& setup);

  // Writes all of `bytes` to the child's standard input; false when it
  // could not (the child ended, or stdin was closed).
  bool send(std::string_view bytes);

  void close_stdin();
  // Stops reading the child's output: its writes fail from now on.
  void close_stdout();

  // Returns the next line of standard output, its "\n" (and any "\r")
  // included, or empty text when none is complete within `timeout` or the
  // output ended.
  std::string read_line(Clock::duration timeout);

  // Returns everything left on standard output until it ends (or until
  // `timeout`, with what had come by then).
  std::string read_to_end(Clock::duration timeout);

  // Reads standard output and error together until both end or `timeout`
  // runs out; for a child that may fill either pipe.
  ChildOutput read_all(Clock::duration timeout);

  // Returns "exited N" or "killed by signal N"; a child still running after
  // `timeout` is killed, so that no test hangs, and the answer says so.
  std::string wait_exit(Clock::duration timeout);

  // True while the process has not ended.
  bool running();
  bool started() const { return pid_ > 0; }
  // The child's process id, -1 before start. Under a wrapper that execs
  // the program in the same process (valgrind does) it is the program's.
  pid_t pid() const { return pid_; }

  // Everything the child wrote to standard error (waiting up to 5 s for its
  // end). REQUIRES: the child has ended.
  std::string stderr_text();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::string out_buffer_;
  std::string err_buffer_;
};

// How a program run to its end went: "exited N", "killed by signal N" or
// why it did not start, and all it wrote.
struct ProgramRun {
  std::string status;
  std::string out;
  std::string err;
};

// Starts `command` in `dir` with `setup`, closes its standard input,
// reads all it writes and waits for its end, each within `timeout`.
ProgramRun run_program(const std::vector<std::string>& command, const std::filesystem::path& dir,
                       const ChildSetup& setup, Clock::duration timeout);

}  // namespace qf::test
