// End-to-end benchmark: the real helper, driven through its pipes as the
// mail server drives it (one FILE command, then wait for the answer),
// against the floor no implementation can beat: read the whole file, write
// the same bytes to a temporary file in the same folder, fsync it, rename
// it over the file and fsync the folder. The floor keeps one read buffer
// from message to message, as a long-lived program would, so it pays no
// fresh memory per message. It runs in a single-threaded child process
// behind a pipe that speaks the helper's protocol (floor+pipe), the
// reference of the targets, and in this process as well (floor), which
// shows what the round trip through a pipe into another process costs by
// itself on this machine.
//
// Each command is timed two ways:
//   cold: the file's original bytes are put back (and synced), then the
//         tool sleeps for the idle pause (2 ms unless --pause-ms says
//         otherwise) before the timed command, as a mail server hands over
//         one message and then has nothing for the helper for a while;
//   warm: the file and a second copy of the same message are put back, the
//         second copy is handed over untimed, and the timed command follows
//         at once, with no idle time in between.
// For every message shape and folder the kinds of turn take turns on the
// same file, the order rotating, so that machine noise hits them alike;
// every FILE command really rewrites the message. Prints one Markdown table
// per folder, with the helper's peak memory (VmHWM) per shape, and the
// targets of the current performance work, met or not. Before the shapes
// (unless --only picks one), a command that does no work, INTF, is timed
// the same two ways against the floor's child: the fixed cost of any
// command.
//
// Usage: qf_e2e_bench [--helper PATH] [--disk DIR] [--tmpfs DIR|none]
//                     [--scale FACTOR] [--only NAME] [--pause-ms N]
//                     [--log-dir DIR] [--log-level N]   (diagnostics)
// (--binary is the older name of --helper.)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/sample_messages.h"
#include "shared/src/log/log_codec.h"
#include "src/log_lines/log_lines.h"
#include "shared/src/fileio/file_io.h"
#include "testing/helper_process.h"
#include "testing/process_status.h"
#include "testing/temp_dir.h"

namespace qf::bench {
namespace {

namespace fs = std::filesystem;
using test::Clock;
using namespace std::chrono_literals;

constexpr long kTmpfsMagic = 0x01021994;

struct Shape {
  std::string name;
  std::string content;
  int disk_turns;   // measured turns on a disk folder, before --scale
  int tmpfs_turns;  // measured turns on tmpfs
};

std::vector<Shape> make_shapes() {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  std::vector<Shape> shapes;
  shapes.push_back({"4 KB", typical_message(4 * kKiB), 300, 3000});
  shapes.push_back({"64 KB", typical_message(64 * kKiB), 200, 2000});
  shapes.push_back({"1 MB", typical_message(kMiB), 60, 400});
  shapes.push_back({"16 MB", typical_message(16 * kMiB), 12, 40});
  shapes.push_back({"5,000 headers", many_headers_message(5000), 100, 600});
  shapes.push_back({"1 MB folded header", folded_header_message(kMiB), 60, 400});
  return shapes;
}

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "qf_e2e_bench: " << message << "\n";
  std::exit(1);
}

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// --- the floor ---------------------------------------------------------

// The floor's read buffer, kept from message to message: it grows to the
// largest message seen and is never given back or cleared, so after the
// first message of a size the floor takes no fresh memory (no page faults,
// no zeroed pages from the kernel), which is the cheapest a plain program
// can read a file.
class ReadBuffer {
 public:
  // Room for at least `size` bytes; what it held before is not kept.
  char* room_for(std::size_t size) {
    if (size > capacity_) {
      data_ = std::make_unique_for_overwrite<char[]>(size);
      capacity_ = size;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// What every implementation has to do for one message: read it whole, and
// put the (here unchanged) bytes back durably without ever leaving a
// partial file at the path. The read asks for one byte more than fstat
// reports, so that the end of the file shows in the same buffer (two reads,
// as any reader that must see the whole file does). Returns an error text,
// or empty text.
std::string floor_rewrite(const std::string& path, const std::string& temp_path,
                          const std::string& folder, ReadBuffer& read_buffer) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return errno_text("open");
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return errno_text("fstat");
  const std::size_t room = static_cast<std::size_t>(info.st_size) + 1;
  char* const buffer = read_buffer.room_for(room);
  std::size_t filled = 0;
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer + filled, room - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno_text("read");
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    if (filled == room) return "the file grew while it was read";
  }
  in.reset();

  UniqueFd out(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return errno_text("open temporary file");
  std::string error;
  if (auto written = write_all(out.get(), std::string_view(buffer, filled)); !written) {
    error = "write: " + written.error().describe();
  }
  if (error.empty() && ::fsync(out.get()) != 0) error = errno_text("fsync");
  out.reset();
  if (error.empty() && ::rename(temp_path.c_str(), path.c_str()) != 0) {
    error = errno_text("rename");
  }
  if (error.empty()) {
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || (::fsync(dir.get()) != 0 && errno != EINVAL)) {
      error = errno_text("fsync folder");
    }
  }
  if (!error.empty()) ::unlink(temp_path.c_str());
  return error;
}

// --- files and processes -----------------------------------------------

// Puts `content` at `path` and syncs it, so every turn starts from the same
// state on disk.
void restore(const std::string& path, std::string_view content) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) fail(errno_text("restore " + path));
  if (auto written = write_all(fd.get(), content); !written) {
    fail("restore " + path + ": " + written.error().describe());
  }
  if (::fsync(fd.get()) != 0) fail(errno_text("restore " + path));
}

bool is_tmpfs(const fs::path& dir) {
  struct statfs info {};
  return ::statfs(dir.c_str(), &info) == 0 && info.f_type == kTmpfsMagic;
}

// CPU time used so far by all threads of `pid`, in nanoseconds, from the
// scheduler's statistics (first field of each task's schedstat).
double cpu_time_ns(pid_t pid) {
  double total = 0;
  std::error_code error;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const fs::directory_entry& task : fs::directory_iterator(tasks, error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double run_ns = 0;
    if (schedstat >> run_ns) total += run_ns;
  }
  return total;
}

// The machine's load averages over 1, 5 and 15 minutes, as uptime shows them.
std::string load_average() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(loadavg >> one >> five >> fifteen)) return "?";
  return one + ", " + five + ", " + fifteen;
}

// The floor behind a pipe, for the protocol's share of the helper's time:
// a single-threaded child that answers the helper's commands the way the
// helper does, but does only the floor's work for FILE, with one read
// buffer for its whole life. It runs when the tool is started with
// QF_E2E_FLOOR_CHILD set.
int run_floor_child() {
  ReadBuffer read_buffer;
  std::string input;
  char chunk[4096];
  for (;;) {
    std::size_t end;
    while ((end = input.find('\n')) == std::string::npos) {
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return 0;
      input.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string line = input.substr(0, end);
    input.erase(0, end + 1);
    const std::size_t space = line.find(' ');
    const std::string sequence = line.substr(0, space);
    const std::string command = space == std::string::npos ? "" : line.substr(space + 1);
    std::string answer = sequence + " OK\r\n";
    if (command.starts_with("INTF")) {
      answer = sequence + " INTF 1\r\n";
    } else if (command.starts_with("FILE ")) {
      const fs::path path = command.substr(5);
      const fs::path temp = path.parent_path() / ("." + path.filename().string() + "-floor");
      if (!floor_rewrite(path.string(), temp.string(), path.parent_path().string(), read_buffer)
               .empty()) {
        answer = sequence + " FAILED\r\n";
      }
    }
    if (!write_all(STDOUT_FILENO, answer)) return 1;
    if (command.starts_with("QUIT")) return 0;
  }
}

// One child process that speaks the helper's protocol (the helper itself,
// or the floor behind a pipe), started in a sandbox of its own.
class ProtocolChild {
 public:
  ProtocolChild(const fs::path& binary, const fs::path& sandbox_parent, const std::string& config,
                const test::ChildSetup& setup)
      : sandbox_(make_sandbox(binary, sandbox_parent)) {
    sandbox_.write_config(config);
    if (const std::string error = child_.start(sandbox_.binary(), sandbox_.dir(), setup);
        !error.empty()) {
      fail("cannot start " + binary.string() + ": " + error);
    }
    if (const std::string answer = command("INTF 1"); answer != sequence_ + " INTF 1\r\n") {
      fail("no answer to INTF from " + binary.string());
    }
  }
  ~ProtocolChild() {
    child_.send(next_sequence() + " QUIT\n");
    child_.wait_exit(test::exit_timeout());
  }
  // Owns a child process and its sandbox.
  ProtocolChild(const ProtocolChild&) = delete;
  ProtocolChild& operator=(const ProtocolChild&) = delete;

  pid_t pid() const { return child_.pid(); }

  // Sends one command and returns the answer line.
  std::string command(std::string_view text) {
    const std::string line = next_sequence() + " " + std::string(text) + "\n";
    if (!child_.send(line)) fail("a child stopped reading");
    return child_.read_line(test::answer_timeout());
  }

  // Sends FILE for `path` and checks the answer.
  void process(const std::string& path) {
    if (const std::string answer = command("FILE " + path); answer != sequence_ + " OK\r\n") {
      fail("no answer to FILE " + path);
    }
  }

  const test::Sandbox& sandbox() const { return sandbox_; }

 private:
  static test::Sandbox make_sandbox(const fs::path& binary, const fs::path& parent) {
    // The sandbox goes where TMPDIR points: the disk folder, where the mail
    // server's helper folder (and so the helper's log) would be.
    ::setenv("TMPDIR", parent.c_str(), 1);
    return test::Sandbox(binary, parent, test::TempDir::Reach::Owner);
  }

  std::string next_sequence() {
    sequence_ = std::to_string(++sequence_number_);
    return sequence_;
  }

  test::Sandbox sandbox_;
  test::Helper child_;
  long sequence_number_ = 0;
  std::string sequence_;
};

// --- measuring ---------------------------------------------------------

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

template <typename F>
double time_us(F&& action) {
  const Clock::time_point start = Clock::now();
  action();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Result {
  std::string shape;
  bool tmpfs = false;
  std::size_t file_size = 0;
  int turns = 0;
  double helper_us = 0;       // cold: after the idle pause
  double floor_us = 0;        // the floor, cold
  double excess_us = 0;       // median of the paired differences helper - floor, cold
  double warm_helper_us = 0;  // right after an untimed FILE on another copy
  double warm_floor_us = 0;   // right after an untimed floor on another copy
  double pipe_floor_us = 0;   // the floor behind a pipe, cold: floor plus the protocol
  double pipe_excess_us = 0;  // median of the paired differences helper - floor+pipe, cold
  double helper_cpu_us = 0;   // CPU time the helper's threads spent per cold FILE
  std::optional<std::size_t> peak_bytes;

  double ratio() const { return helper_us / floor_us; }
  double pipe_ratio() const { return helper_us / pipe_floor_us; }
  double warm_ratio() const { return warm_helper_us / warm_floor_us; }
  double peak_limit() const { return 2.0 * static_cast<double>(file_size) + 12.0 * (1 << 20); }
};

struct Options {
  fs::path helper = QF_BINARY_PATH;
  fs::path disk = QF_BENCH_DISK_DIR;
  std::optional<fs::path> tmpfs = fs::path("/dev/shm");
  double scale = 1.0;
  std::string only;
  std::chrono::microseconds pause = 2ms;  // idle time before every cold command
  // Diagnostics only: where the helper logs, and at which level.
  std::string log_dir;
  int log_level = 3;
};

std::string helper_config(const Options& options) {
  std::string config = benchmark_config_text(options.log_level);
  if (!options.log_dir.empty()) config += "log_dir = " + options.log_dir + "\n";
  return config;
}

// The floor behind a pipe: this program again, as the floor's child.
ProtocolChild start_pipe_floor(const Options& options) {
  test::ChildSetup setup;
  setup.env.push_back("QF_E2E_FLOOR_CHILD=1");
  return ProtocolChild(fs::read_symlink("/proc/self/exe"), options.disk, "", setup);
}

std::size_t count_rewrites(std::string_view log) {
  // The Rewritten line's level and its text before the path.
  const LogLineFormat& line = log_line_format(LogKind::Rewritten);
  const std::string rewritten = std::string(log_level_name(line.level)) + " " +
                                std::string(line.format.substr(0, line.format.find("{}")));
  std::size_t count = 0;
  for (std::size_t at = log.find(rewritten); at != std::string_view::npos;
       at = log.find(rewritten, at + 1)) {
    ++count;
  }
  return count;
}

Result measure(const Shape& shape, const Options& options, const fs::path& folder, bool tmpfs,
               int turns) {
  const test::TempDir queue(folder, "qf-e2e-queue");
  const std::string& queue_dir = queue.path();
  const std::string path = queue_dir + "/msg0001.qf";
  // The second copy of the message, handed over untimed just before a warm
  // turn's timed command.
  const std::string lead_path = queue_dir + "/msg0002.qf";
  const std::string temp_path = queue_dir + "/.msg0001.qf-floor";
  const std::string lead_temp_path = queue_dir + "/.msg0002.qf-floor";
  std::string rewritten;  // what the helper made of the message the first time
  std::optional<std::size_t> peak;
  std::size_t helper_commands = 0;
  std::vector<double> helper_times, floor_times, differences, warm_helper_times, warm_floor_times,
      pipe_times, pipe_differences, helper_cpu;
  ReadBuffer floor_buffer;  // the in-process floor's, for the whole run of this shape
  {
    ProtocolChild helper(options.helper, options.disk, helper_config(options), {});
    const std::optional<pid_t> helper_pid = helper.pid();
    ProtocolChild pipe_floor = start_pipe_floor(options);

    auto idle = [&] { std::this_thread::sleep_for(options.pause); };
    auto check_rewritten = [&](const std::string& file) {
      const std::string now = test::read_file(file);
      if (rewritten.empty()) rewritten = now;
      if (now == shape.content || now != rewritten) {
        fail(shape.name + ": the helper did not rewrite " + file);
      }
    };
    auto check_floor = [&](const std::string& file, std::string_view who) {
      if (test::read_file(file) != shape.content) fail(std::string(who) + ": wrong bytes written");
    };
    auto run_floor = [&](const std::string& file, const std::string& temp) {
      if (const std::string error = floor_rewrite(file, temp, queue_dir, floor_buffer);
          !error.empty()) {
        fail("floor: " + error);
      }
    };

    auto helper_turn = [&] {
      restore(path, shape.content);
      idle();
      const double cpu_before = helper_pid ? cpu_time_ns(*helper_pid) : 0;
      const double us = time_us([&] { helper.process(path); });
      if (helper_pid) helper_cpu.push_back((cpu_time_ns(*helper_pid) - cpu_before) / 1000);
      ++helper_commands;
      check_rewritten(path);
      return us;
    };
    auto warm_helper_turn = [&] {
      restore(path, shape.content);
      restore(lead_path, shape.content);
      helper.process(lead_path);
      const double us = time_us([&] { helper.process(path); });
      helper_commands += 2;
      check_rewritten(lead_path);
      check_rewritten(path);
      return us;
    };
    auto floor_turn = [&] {
      restore(path, shape.content);
      idle();
      const double us = time_us([&] { run_floor(path, temp_path); });
      check_floor(path, "floor");
      return us;
    };
    auto warm_floor_turn = [&] {
      restore(path, shape.content);
      restore(lead_path, shape.content);
      run_floor(lead_path, lead_temp_path);
      const double us = time_us([&] { run_floor(path, temp_path); });
      check_floor(lead_path, "floor");
      check_floor(path, "floor");
      return us;
    };
    auto pipe_floor_turn = [&] {
      restore(path, shape.content);
      idle();
      const double us = time_us([&] { pipe_floor.process(path); });
      check_floor(path, "floor behind a pipe");
      return us;
    };

    // One round: every kind of turn once, the order rotating with `round`
    // so that each goes first as often as the others.
    constexpr int kKinds = 5;
    auto run_round = [&](int round, bool keep) {
      double helper_us = 0, floor_us = 0, pipe_us = 0;
      for (int step = 0; step < kKinds; ++step) {
        switch ((round + step) % kKinds) {
          case 0: helper_us = helper_turn(); break;
          case 1: floor_us = floor_turn(); break;
          case 2: {
            const double us = warm_helper_turn();
            if (keep) warm_helper_times.push_back(us);
            break;
          }
          case 3: {
            const double us = warm_floor_turn();
            if (keep) warm_floor_times.push_back(us);
            break;
          }
          case 4: pipe_us = pipe_floor_turn(); break;
        }
      }
      if (keep) {
        helper_times.push_back(helper_us);
        floor_times.push_back(floor_us);
        pipe_times.push_back(pipe_us);
        differences.push_back(helper_us - floor_us);
        pipe_differences.push_back(helper_us - pipe_us);
      }
    };

    // Warm-up rounds, not kept: page cache, the floors' read buffers, the
    // helper's first messages.
    for (int i = 0; i < std::max(2, turns / 20); ++i) run_round(i, false);
    helper_cpu.clear();
    for (int i = 0; i < turns; ++i) run_round(i, true);
    if (helper_pid) peak = test::status_bytes(*helper_pid, "VmHWM");

    const std::size_t rewrites = count_rewrites(test::read_file(
        options.log_dir.empty() ? helper.sandbox().log_path()
                                : fs::path(options.log_dir) / "quillon-filter.log"));
    if (options.log_level >= 3 && options.log_dir.empty() && rewrites != helper_commands) {
      fail(shape.name + ": the log shows " + std::to_string(rewrites) + " rewrites for " +
           std::to_string(helper_commands) + " FILE commands");
    }
  }
  Result result;
  result.shape = shape.name;
  result.tmpfs = tmpfs;
  result.file_size = shape.content.size();
  result.turns = turns;
  result.helper_us = median(helper_times);
  result.floor_us = median(floor_times);
  result.excess_us = median(differences);
  result.warm_helper_us = median(warm_helper_times);
  result.warm_floor_us = median(warm_floor_times);
  result.pipe_floor_us = median(pipe_times);
  result.pipe_excess_us = median(pipe_differences);
  result.peak_bytes = peak;
  result.helper_cpu_us = median(helper_cpu);
  return result;
}

// A command that does no work, INTF, answered at once: the helper against
// the floor's child behind the same kind of pipe, cold (after the idle
// pause) and warm (right after another INTF), taking turns. What the helper
// takes beyond the child is the fixed cost of any command: the hand-over
// from the reader thread to the main thread, and the log line.
struct RoundTrip {
  int turns = 0;
  double helper_cold_us = 0, floor_cold_us = 0, helper_warm_us = 0, floor_warm_us = 0;
};

RoundTrip measure_round_trip(const Options& options, int turns) {
  ProtocolChild helper(options.helper, options.disk, helper_config(options), {});
  ProtocolChild pipe_floor = start_pipe_floor(options);
  auto ask = [](ProtocolChild& child) {
    if (!child.command("INTF 1").ends_with(" INTF 1\r\n")) fail("no answer to INTF");
  };
  std::vector<double> times[4];
  for (int turn = -std::max(2, turns / 20); turn < turns; ++turn) {
    double us[4];
    for (int step = 0; step < 4; ++step) {
      const int kind = ((turn + step) % 4 + 4) % 4;
      ProtocolChild& child = kind % 2 == 0 ? helper : pipe_floor;
      if (kind < 2) {
        std::this_thread::sleep_for(options.pause);
      } else {
        ask(child);
      }
      us[kind] = time_us([&] { ask(child); });
    }
    if (turn < 0) continue;  // warming up
    for (int kind = 0; kind < 4; ++kind) times[kind].push_back(us[kind]);
  }
  return {.turns = turns,
          .helper_cold_us = median(times[0]),
          .floor_cold_us = median(times[1]),
          .helper_warm_us = median(times[2]),
          .floor_warm_us = median(times[3])};
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string mib(double bytes) { return fixed(bytes / (1 << 20), 1); }

void print_table(const std::string& title, const std::vector<Result>& results) {
  std::cout << "\n### " << title << "\n\n"
            << "| message | bytes | turns | cold helper µs | floor µs | helper/floor | "
               "helper−floor µs | warm helper µs | warm floor µs | warm helper/floor | "
               "floor+pipe µs | helper/(floor+pipe) | helper−(floor+pipe) µs | helper CPU µs | "
               "peak MB | 2×file+12 MB |\n"
            << "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n";
  for (const Result& r : results) {
    std::cout << "| " << r.shape << " | " << r.file_size << " | " << r.turns << " | "
              << fixed(r.helper_us, 0) << " | " << fixed(r.floor_us, 0) << " | "
              << fixed(r.ratio(), 2) << " | " << fixed(r.excess_us, 0) << " | "
              << fixed(r.warm_helper_us, 0) << " | " << fixed(r.warm_floor_us, 0) << " | "
              << fixed(r.warm_ratio(), 2) << " | " << fixed(r.pipe_floor_us, 0) << " | "
              << fixed(r.pipe_ratio(), 2) << " | " << fixed(r.pipe_excess_us, 0) << " | "
              << fixed(r.helper_cpu_us, 0)
              << " | "
              << (r.peak_bytes ? mib(static_cast<double>(*r.peak_bytes)) : std::string("?"))
              << " | " << mib(r.peak_limit()) << " |\n";
  }
}

// The targets of the performance work, on the cold figures against the
// floor behind a pipe: per folder and shape either a limit on
// helper−(floor+pipe) or on helper/(floor+pipe).
struct Target {
  bool tmpfs;
  std::string_view shape;
  double max_excess_us;  // 0: no limit on the difference
  double max_ratio;      // 0: no limit on the ratio
};

constexpr Target kTargets[] = {
    // tmpfs, where the disk's noise does not hide the processor's work: the
    // small messages by the time they add, the header-heavy one by ratio.
    {true, "4 KB", 60, 0},
    {true, "64 KB", 60, 0},
    {true, "5,000 headers", 0, 1.6},
    // disk: every shape by ratio.
    {false, "4 KB", 0, 1.15},
    {false, "64 KB", 0, 1.15},
    {false, "1 MB", 0, 1.15},
    {false, "16 MB", 0, 1.15},
    {false, "5,000 headers", 0, 1.25},
    {false, "1 MB folded header", 0, 1.15},
};

void print_targets(const std::vector<Result>& results) {
  std::cout << "\n### Targets (cold figures)\n\n"
            << "| folder | message | target | result | |\n|---|---|---|--:|---|\n";
  for (const Target& target : kTargets) {
    for (const Result& r : results) {
      if (r.tmpfs != target.tmpfs || r.shape != target.shape) continue;
      const bool by_excess = target.max_excess_us > 0;
      const double value = by_excess ? r.pipe_excess_us : r.pipe_ratio();
      const double limit = by_excess ? target.max_excess_us : target.max_ratio;
      std::cout << "| " << (r.tmpfs ? "tmpfs" : "disk") << " | " << r.shape << " | "
                << (by_excess ? "helper−(floor+pipe) ≤ " + fixed(limit, 0) + " µs"
                              : "helper/(floor+pipe) ≤ " + fixed(limit, 2))
                << " | " << (by_excess ? fixed(value, 0) + " µs" : fixed(value, 2)) << " | "
                << (value <= limit ? "met" : "not met") << " |\n";
    }
  }
  // Memory: one row per folder, naming the shape closest to its limit.
  for (const bool tmpfs : {false, true}) {
    const Result* closest = nullptr;
    bool all_met = true;
    for (const Result& r : results) {
      if (r.tmpfs != tmpfs || !r.peak_bytes) continue;
      const double share = static_cast<double>(*r.peak_bytes) / r.peak_limit();
      all_met = all_met && share <= 1.0;
      if (closest == nullptr ||
          share > static_cast<double>(*closest->peak_bytes) / closest->peak_limit()) {
        closest = &r;
      }
    }
    if (closest == nullptr) continue;
    std::cout << "| " << (tmpfs ? "tmpfs" : "disk")
              << " | every shape | peak ≤ 2×file+12 MB | closest: " << closest->shape << " "
              << mib(static_cast<double>(*closest->peak_bytes)) << " of "
              << mib(closest->peak_limit()) << " MB | " << (all_met ? "met" : "not met") << " |\n";
  }
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) fail("missing value after " + std::string(flag));
    const std::string value = argv[++i];
    if (flag == "--helper" || flag == "--binary") {
      options.helper = value;
    } else if (flag == "--disk") {
      options.disk = value;
    } else if (flag == "--tmpfs") {
      options.tmpfs = value == "none" ? std::nullopt : std::optional<fs::path>(value);
    } else if (flag == "--scale") {
      options.scale = std::stod(value);
    } else if (flag == "--only") {
      options.only = value;
    } else if (flag == "--pause-ms") {
      options.pause = std::chrono::microseconds(std::lround(std::stod(value) * 1000));
    } else if (flag == "--log-dir") {
      options.log_dir = value;
    } else if (flag == "--log-level") {
      options.log_level = std::stoi(value);
    } else {
      fail("unknown option " + std::string(flag));
    }
  }
  return options;
}

}  // namespace
}  // namespace qf::bench

int main(int argc, char** argv) {
  using namespace qf::bench;
  if (std::getenv("QF_E2E_FLOOR_CHILD") != nullptr) return run_floor_child();
  const Options options = parse_options(argc, argv);
  std::error_code ignored;
  fs::create_directories(options.disk, ignored);
  if (!fs::exists(options.helper)) fail("no helper binary at " + options.helper.string());

  struct Folder {
    std::string title;
    fs::path path;
    bool tmpfs;
  };
  std::vector<Folder> folders = {{"disk folder " + options.disk.string(), options.disk, false}};
  if (options.tmpfs && fs::is_directory(*options.tmpfs) && is_tmpfs(*options.tmpfs)) {
    folders.push_back({"tmpfs folder " + options.tmpfs->string(), *options.tmpfs, true});
  } else if (options.tmpfs) {
    std::cout << "no tmpfs folder at " << options.tmpfs->string() << ", measuring disk only\n";
  }

  const std::vector<Shape> shapes = make_shapes();
  std::cout << "helper " << options.helper.string() << ", modify_files=true, log_level "
            << options.log_level << "; medians over the turns. cold: the file put back and "
            << "synced, then " << fixed(static_cast<double>(options.pause.count()) / 1000, 1)
            << " ms of sleep before each timed command; warm: timed right after an untimed "
            << "command on a second copy of the same message, no pause. floor+pipe is the "
            << "floor (cold) in a single-threaded child process driven through a pipe like the "
            << "helper, the reference of the targets; floor is the same work in this process. "
            << "helper−floor and helper−(floor+pipe) are medians of paired cold differences; "
            << "the floors keep one read buffer from message to message\n";
  if (options.only.empty()) {
    const int turns = std::max(4, static_cast<int>(std::lround(1000 * options.scale)));
    const RoundTrip trip = measure_round_trip(options, turns);
    std::cout << "\n### A command that does no work (INTF), " << trip.turns << " turns\n\n"
              << "| | cold µs | warm µs |\n|---|--:|--:|\n"
              << "| helper | " << fixed(trip.helper_cold_us, 0) << " | "
              << fixed(trip.helper_warm_us, 0) << " |\n"
              << "| floor's child behind a pipe | " << fixed(trip.floor_cold_us, 0) << " | "
              << fixed(trip.floor_warm_us, 0) << " |\n"
              << "| helper − child | " << fixed(trip.helper_cold_us - trip.floor_cold_us, 0)
              << " | " << fixed(trip.helper_warm_us - trip.floor_warm_us, 0) << " |\n";
  }
  std::vector<Result> all;
  for (const Folder& folder : folders) {
    const std::string load_before = load_average();
    std::vector<Result> results;
    for (const Shape& shape : shapes) {
      if (!options.only.empty() && shape.name != options.only) continue;
      const int base = folder.tmpfs ? shape.tmpfs_turns : shape.disk_turns;
      const int turns = std::max(4, static_cast<int>(std::lround(base * options.scale)));
      results.push_back(measure(shape, options, folder.path, folder.tmpfs, turns));
      std::cerr << "  " << folder.title << ": " << shape.name << " done\n";
    }
    print_table(folder.title, results);
    std::cout << "\nload average before / after: " << load_before << " / " << load_average()
              << "\n";
    all.insert(all.end(), results.begin(), results.end());
  }
  print_targets(all);
  return 0;
}
