// End-to-end benchmark: the real helper, driven through its pipes as the
// mail server drives it (one FILE command, then wait for the answer),
// against the floor no implementation can beat: read the whole file, write
// the same bytes to a temporary file in the same folder, fsync it, rename
// it over the file and fsync the folder. The floor runs in this process;
// the same floor is also run in a child process behind a pipe that speaks
// the helper's protocol, which shows what the protocol round trip alone
// costs on this machine.
//
// For every message shape and folder the three take turns on the same
// file, so that machine noise hits them alike; the file's original bytes
// are put back (and synced) before every turn, outside the timed part, so
// every FILE command really rewrites the message. Prints one Markdown table
// per folder, with the helper's peak memory (VmHWM) per shape.
//
// Usage: qf_e2e_bench [--binary PATH] [--disk DIR] [--tmpfs DIR|none]
//                     [--scale FACTOR] [--only NAME]
//                     [--log-dir DIR] [--log-level N]   (diagnostics)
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
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/sample_messages.h"
#include "testing/helper_process.h"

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

bool write_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// What every implementation has to do for one message: read it whole, and
// put the (here unchanged) bytes back durably without ever leaving a
// partial file at the path. Returns an error text, or empty text.
std::string floor_rewrite(const std::string& path, const std::string& temp_path,
                          const std::string& folder) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno_text("open");
  struct stat info {};
  if (::fstat(in, &info) != 0) return errno_text("fstat");
  const auto size = static_cast<std::size_t>(info.st_size);
  char* buffer = static_cast<char*>(std::malloc(size + 1));
  if (buffer == nullptr) {
    ::close(in);
    return "out of memory";
  }
  std::size_t filled = 0;
  for (;;) {
    const ssize_t got = ::read(in, buffer + filled, size + 1 - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
    if (filled > size) break;
  }
  ::close(in);

  std::string error;
  const int out = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    error = errno_text("open temporary file");
  } else {
    if (!write_fully(out, buffer, filled)) error = errno_text("write");
    if (error.empty() && ::fsync(out) != 0) error = errno_text("fsync");
    ::close(out);
    if (error.empty() && ::rename(temp_path.c_str(), path.c_str()) != 0) {
      error = errno_text("rename");
    }
    if (error.empty()) {
      const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0 || (::fsync(dir) != 0 && errno != EINVAL)) error = errno_text("fsync folder");
      if (dir >= 0) ::close(dir);
    }
  }
  std::free(buffer);
  return error;
}

// --- files and processes -----------------------------------------------

// Puts `content` at `path` and syncs it, so every turn starts from the same
// state on disk.
void restore(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(errno_text("restore " + path));
  if (!write_fully(fd, content.data(), content.size()) || ::fsync(fd) != 0) {
    fail(errno_text("restore " + path));
  }
  ::close(fd);
}

bool is_tmpfs(const fs::path& dir) {
  struct statfs info {};
  return ::statfs(dir.c_str(), &info) == 0 && info.f_type == kTmpfsMagic;
}

// VmHWM of `pid` in bytes (the peak resident set size).
std::size_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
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

std::string make_temp_dir(const fs::path& parent, std::string_view stem) {
  std::string pattern = (parent / (std::string(stem) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) fail(errno_text("mkdtemp in " + parent.string()));
  return pattern;
}

// The floor behind a pipe, for the protocol's share of the helper's time:
// a single-threaded child that answers the helper's commands the way the
// helper does, but does only the floor's work for FILE. It runs when the
// tool is started with QF_E2E_FLOOR_CHILD set.
int run_floor_child() {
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
      if (!floor_rewrite(path.string(), temp.string(), path.parent_path().string()).empty()) {
        answer = sequence + " FAILED\r\n";
      }
    }
    if (!write_fully(STDOUT_FILENO, answer.data(), answer.size())) return 1;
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
    return test::Sandbox(binary, parent, test::Sandbox::Config::Empty, TempDir::Reach::Owner);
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
  std::size_t file_size = 0;
  int turns = 0;
  double helper_us = 0;
  double floor_us = 0;
  double excess_us = 0;      // median of the paired differences helper - floor
  double pipe_floor_us = 0;  // the floor behind a pipe: floor plus the protocol
  double helper_cpu_us = 0;  // CPU time the helper's threads spent per FILE
  std::optional<std::size_t> peak_bytes;
};

struct Options {
  fs::path binary = QF_BINARY_PATH;
  fs::path disk = QF_BENCH_DISK_DIR;
  std::optional<fs::path> tmpfs = fs::path("/dev/shm");
  double scale = 1.0;
  std::string only;
  // Diagnostics only: where the helper logs, and at which level.
  std::string log_dir;
  int log_level = 3;
};

std::string helper_config(const Options& options) {
  std::string config = benchmark_config_text(options.log_level);
  if (!options.log_dir.empty()) config += "log_dir = " + options.log_dir + "\n";
  return config;
}

std::size_t count_rewrites(std::string_view log) {
  constexpr std::string_view kRewritten = "INFO File rewritten successfully: ";
  std::size_t count = 0;
  for (std::size_t at = log.find(kRewritten); at != std::string_view::npos;
       at = log.find(kRewritten, at + 1)) {
    ++count;
  }
  return count;
}

Result measure(const Shape& shape, const Options& options, const fs::path& folder, int turns) {
  const std::string queue_dir = make_temp_dir(folder, "qf-e2e-queue");
  const std::string path = queue_dir + "/msg0001.qf";
  const std::string temp_path = queue_dir + "/.msg0001.qf-floor";
  std::string rewritten;  // what the helper made of the message the first time
  std::optional<std::size_t> peak;
  std::size_t helper_turns = 0;
  std::vector<double> helper_times, floor_times, differences, pipe_times, helper_cpu;
  {
    ProtocolChild helper(options.binary, options.disk, helper_config(options), {});
    const std::optional<pid_t> helper_pid = helper.pid();
    test::ChildSetup floor_setup;
    floor_setup.env.push_back("QF_E2E_FLOOR_CHILD=1");
    ProtocolChild pipe_floor(fs::read_symlink("/proc/self/exe"), options.disk, "", floor_setup);

    auto helper_turn = [&] {
      restore(path, shape.content);
      const double cpu_before = helper_pid ? cpu_time_ns(*helper_pid) : 0;
      const double us = time_us([&] { helper.process(path); });
      if (helper_pid) helper_cpu.push_back((cpu_time_ns(*helper_pid) - cpu_before) / 1000);
      ++helper_turns;
      const std::string now = test::read_file(path);
      if (rewritten.empty()) rewritten = now;
      if (now == shape.content || now != rewritten) fail(shape.name + ": the helper did not rewrite");
      return us;
    };
    auto floor_turn = [&] {
      restore(path, shape.content);
      std::string error;
      const double us = time_us([&] { error = floor_rewrite(path, temp_path, queue_dir); });
      if (!error.empty()) fail("floor: " + error);
      if (fs::file_size(path) != shape.content.size()) fail("floor: wrong size");
      return us;
    };
    auto pipe_floor_turn = [&] {
      restore(path, shape.content);
      const double us = time_us([&] { pipe_floor.process(path); });
      if (fs::file_size(path) != shape.content.size()) fail("floor behind a pipe: wrong size");
      return us;
    };

    // Warm all three up: page cache, allocators, the helper's pattern key.
    for (int i = 0; i < std::max(2, turns / 20); ++i) {
      helper_turn();
      floor_turn();
      pipe_floor_turn();
    }
    // The three take turns, each going first as often as the others.
    for (int i = 0; i < turns; ++i) {
      double helper_us = 0, floor_us = 0, pipe_us = 0;
      for (int step = 0; step < 3; ++step) {
        switch ((i + step) % 3) {
          case 0: helper_us = helper_turn(); break;
          case 1: floor_us = floor_turn(); break;
          case 2: pipe_us = pipe_floor_turn(); break;
        }
      }
      helper_times.push_back(helper_us);
      floor_times.push_back(floor_us);
      pipe_times.push_back(pipe_us);
      differences.push_back(helper_us - floor_us);
    }
    if (helper_pid) peak = peak_memory(*helper_pid);

    const std::size_t rewrites = count_rewrites(test::read_file(
        options.log_dir.empty() ? helper.sandbox().log_path()
                                : fs::path(options.log_dir) / "quillon-filter.log"));
    if (options.log_level >= 3 && options.log_dir.empty() && rewrites != helper_turns) {
      fail(shape.name + ": the log shows " + std::to_string(rewrites) + " rewrites for " +
           std::to_string(helper_turns) + " FILE commands");
    }
  }
  std::error_code ignored;
  fs::remove_all(queue_dir, ignored);

  Result result;
  result.shape = shape.name;
  result.file_size = shape.content.size();
  result.turns = turns;
  result.helper_us = median(helper_times);
  result.floor_us = median(floor_times);
  result.excess_us = median(differences);
  result.pipe_floor_us = median(pipe_times);
  result.peak_bytes = peak;
  result.helper_cpu_us = median(helper_cpu);
  return result;
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string mib(double bytes) { return fixed(bytes / (1 << 20), 1); }

void print_table(const std::string& title, const std::vector<Result>& results) {
  std::cout << "\n### " << title << "\n\n"
            << "| message | bytes | turns | helper µs | floor µs | helper/floor | "
               "helper−floor µs | floor+pipe µs | helper/(floor+pipe) | helper CPU µs | "
               "helper ns/byte | peak MB | 2×file+12 MB |\n"
            << "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n";
  for (const Result& r : results) {
    const double size = static_cast<double>(r.file_size);
    std::cout << "| " << r.shape << " | " << r.file_size << " | " << r.turns << " | "
              << fixed(r.helper_us, 0) << " | " << fixed(r.floor_us, 0) << " | "
              << fixed(r.helper_us / r.floor_us, 2) << " | " << fixed(r.excess_us, 0) << " | "
              << fixed(r.pipe_floor_us, 0) << " | " << fixed(r.helper_us / r.pipe_floor_us, 2)
              << " | " << fixed(r.helper_cpu_us, 0) << " | " << fixed(r.helper_us * 1000 / size, 2)
              << " | "
              << (r.peak_bytes ? mib(static_cast<double>(*r.peak_bytes)) : std::string("?"))
              << " | " << mib(2 * size + 12.0 * (1 << 20)) << " |\n";
  }
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) fail("missing value after " + std::string(flag));
    const std::string value = argv[++i];
    if (flag == "--binary") {
      options.binary = value;
    } else if (flag == "--disk") {
      options.disk = value;
    } else if (flag == "--tmpfs") {
      options.tmpfs = value == "none" ? std::nullopt : std::optional<fs::path>(value);
    } else if (flag == "--scale") {
      options.scale = std::stod(value);
    } else if (flag == "--only") {
      options.only = value;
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
  if (!fs::exists(options.binary)) fail("no helper binary at " + options.binary.string());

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
  std::cout << "helper " << options.binary.string() << ", modify_files=true, log_level "
            << options.log_level << "; medians over the turns; helper−floor is the median of "
            << "paired differences; floor+pipe is the floor in a child process driven "
            << "through a pipe like the helper\n";
  for (const Folder& folder : folders) {
    std::vector<Result> results;
    for (const Shape& shape : shapes) {
      if (!options.only.empty() && shape.name != options.only) continue;
      const int base = folder.tmpfs ? shape.tmpfs_turns : shape.disk_turns;
      const int turns = std::max(4, static_cast<int>(std::lround(base * options.scale)));
      results.push_back(measure(shape, options, folder.path, turns));
      std::cerr << "  " << folder.title << ": " << shape.name << " done\n";
    }
    print_table(folder.title, results);
  }
  return 0;
}
