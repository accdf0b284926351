// crash_trials: shows that stopping the helper at any moment never leaves a
// queue file cut short, and that no temporary file outlives it.
//
// It makes a set of large queue files (headers the sample configuration
// rewrites, a body of several MB), then runs many trials: fresh copies of
// the files, the helper started with a FILE command for each, and SIGKILL
// (or, with --signal TERM, SIGTERM: the documented way to stop it) at a
// random moment within the time an uninterrupted run takes. After each
// stop every file must be byte for byte its original or its complete
// rewrite, and the files must have been taken in order: all that were
// answered are rewritten, all after the one in flight are untouched.
// Temporary files in the queue folder after a stop are counted and must be
// named ".{name}-XXXXXX" so the mail server never takes them for queue
// files; after a SIGTERM there must be none. They are left where they are:
// the next rewrite of the same file must remove what a killed helper left,
// and after a last uninterrupted run the folder must hold the queue files
// alone. --queue-folder puts the queue folder on the file system of the
// folder given (a tmpfs such as /dev/shm, say).
//
// Exits 0 when every trial passed, 1 on any failure, 2 on a usage error.

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "reliability/tool_options.h"
#include "testing/helper_process.h"

namespace {

using namespace qf::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Options {
  int trials = 300;
  int files = 20;
  double min_mb = 2;
  double max_mb = 6;
  std::uint64_t seed = std::random_device{}();
  fs::path binary = QF_BINARY_PATH;
  fs::path samples = QF_SAMPLES_DIR;
  int signal_number = SIGKILL;
  fs::path queue_parent;  // empty: the queue folder lies in the sandbox
};

void usage() {
  std::cerr << "usage: crash_trials [--trials N] [--files N] [--min-mb X] [--max-mb Y]\n"
               "                    [--seed S] [--binary PATH] [--samples DIR]\n"
               "                    [--signal KILL|TERM] [--queue-folder DIR]\n";
}

using qf::reliability::for_each_option;
using qf::reliability::parse_number;

bool parse_options(int argc, char** argv, Options& options) {
  const bool taken = for_each_option(argc, argv, [&](std::string_view flag, std::string_view value) {
    if (flag == "--trials") return parse_number(value, options.trials) && options.trials > 0;
    if (flag == "--files") return parse_number(value, options.files) && options.files > 0;
    if (flag == "--min-mb") return parse_number(value, options.min_mb) && options.min_mb > 0;
    if (flag == "--max-mb") return parse_number(value, options.max_mb);
    if (flag == "--seed") return parse_number(value, options.seed);
    if (flag == "--signal") {
      if (value != "KILL" && value != "TERM") return false;
      options.signal_number = value == "KILL" ? SIGKILL : SIGTERM;
    } else if (flag == "--binary") options.binary = value;
    else if (flag == "--samples") options.samples = value;
    else if (flag == "--queue-folder") options.queue_parent = value;
    else return false;
    return true;
  });
  return taken && options.max_mb >= options.min_mb;
}

struct QueueFile {
  std::string name;
  std::string original;
  std::string rewritten;
};

// Everything up to and including the first CR LF CR LF.
std::string header_part(const std::string& message) {
  return message.substr(0, message.find("\r\n\r\n") + 4);
}

// A body of about `size` bytes: text lines, with now and then a run of
// arbitrary bytes, as attachments sent in binary would be.
std::string make_body(std::size_t size, std::mt19937_64& random) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body;
  body.reserve(size + 128);
  while (body.size() < size) {
    if (random() % 16 == 0) {
      for (int i = 0; i < 512; ++i) body += static_cast<char>(random());
      body += "\r\n";
      continue;
    }
    std::uint64_t bits = 0;
    for (int i = 0; i < 76; ++i) {
      if (i % 10 == 0) bits = random();
      body += kAlphabet[bits % kAlphabet.size()];
      bits /= kAlphabet.size();
    }
    body += "\r\n";
  }
  return body;
}

// Builds the queue files from the first sample and its expected rewrite:
// each file gets its own message id and trial header, and its own body,
// which the rewrite keeps byte for byte.
std::vector<QueueFile> make_queue_files(const Options& options, std::mt19937_64& random) {
  const std::string original_headers = header_part(read_file(options.samples / "queue/msg0001.qf"));
  const std::string rewritten_headers =
      header_part(read_file(options.samples / "expected/msg0001.qf"));
  std::uniform_real_distribution<double> size_mb(options.min_mb, options.max_mb);
  std::vector<QueueFile> files;
  for (int i = 0; i < options.files; ++i) {
    const std::string id = "20261220." + std::to_string(100000 + i);
    const std::string trial_header = "X-Trial-Sequence: " + std::to_string(i) + "\r\n";
    auto personalise = [&](const std::string& headers) {
      const std::string with_id = replace_all(headers, "20261220.1234", id);
      return with_id.substr(0, with_id.size() - 2) + trial_header + "\r\n";
    };
    const std::string body =
        make_body(static_cast<std::size_t>(size_mb(random) * 1024 * 1024), random);
    char name[32];
    std::snprintf(name, sizeof name, "msg%04d.qf", i + 1);
    files.push_back({name, personalise(original_headers) + body,
                     personalise(rewritten_headers) + body});
  }
  return files;
}

enum class State { Original, Rewritten, Other };

State state_of(const QueueFile& file, const std::string& content) {
  if (content == file.original) return State::Original;
  if (content == file.rewritten) return State::Rewritten;
  return State::Other;
}

struct Totals {
  int trials = 0;
  int kills_during_work = 0;
  int kills_after_all_answers = 0;
  long files_checked = 0;
  long originals = 0;
  long rewritten = 0;
  long temp_files = 0;                // left by a stop: new since the trial before
  std::set<std::string> temps_there;  // in the folder after the last trial
  long temp_files_at_end = 0;
  long failures = 0;
  long torn_log_lines = 0;
};

void fail(Totals& totals, int trial, const std::string& what) {
  ++totals.failures;
  std::cerr << "FAILURE in trial " << trial << ": " << what << "\n";
}

// True when `entry` is a temporary file the helper makes for `name`:
// "." + name + "-" + six characters of [A-Za-z0-9].
bool is_temp_name(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(".") || entry.size() != name.size() + 8) return false;
  if (entry.substr(1, name.size()) != name || entry[name.size() + 1] != '-') return false;
  return std::all_of(entry.end() - 6, entry.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

std::string file_commands(const fs::path& queue, const std::vector<QueueFile>& files) {
  std::string input;
  for (std::size_t i = 0; i < files.size(); ++i) {
    input += std::to_string(i + 1) + " FILE " + (queue / files[i].name).string() + "\n";
  }
  return input;
}

// The number of leading answers "1 OK" .. "n OK" in `output`, or -1 when
// the output holds anything else.
int answered_in_order(const std::string& output) {
  int answered = 0;
  std::size_t at = 0;
  while (at < output.size()) {
    const std::string expected = std::to_string(answered + 1) + " OK\r\n";
    if (output.compare(at, expected.size(), expected) != 0) return -1;
    at += expected.size();
    ++answered;
  }
  return answered;
}

// One uninterrupted run: checks the helper rewrites every file to the
// expected bytes, and returns how long that took.
bool run_oracle(const Sandbox& box, const fs::path& queue, const std::vector<QueueFile>& files,
                Clock::duration& run_time) {
  for (const QueueFile& file : files) write_file(queue / file.name, file.original);
  Helper helper;
  const Clock::time_point start = Clock::now();
  if (const std::string error = helper.start(box.binary(), box.dir(), {}); !error.empty()) {
    std::cerr << "cannot start the helper: " << error << "\n";
    return false;
  }
  helper.send(file_commands(queue, files));
  std::string output;
  for (std::size_t i = 0; i < files.size(); ++i) {
    output += helper.read_line(scaled_for_wrapper(120s));
  }
  run_time = Clock::now() - start;
  helper.close_stdin();
  output += helper.read_to_end(exit_timeout());
  const std::string status = helper.wait_exit(exit_timeout());
  bool ok = answered_in_order(output) == static_cast<int>(files.size()) && status == "exited 0";
  if (!ok) std::cerr << "uninterrupted run: answers \"" << output << "\", " << status << "\n";
  for (const QueueFile& file : files) {
    if (state_of(file, read_file(queue / file.name)) != State::Rewritten) {
      std::cerr << "uninterrupted run: " << file.name << " is not the expected rewrite\n";
      ok = false;
    }
  }
  if (const auto entries = folder_entries(queue); entries.size() != files.size()) {
    std::cerr << "uninterrupted run left other files in the queue folder:";
    for (const std::string& entry : entries) std::cerr << " " << entry;
    std::cerr << "\n";
    ok = false;
  }
  return ok;
}

void run_trial(int trial, const Sandbox& box, const fs::path& queue,
               const std::vector<QueueFile>& files, std::vector<State>& states,
               Clock::duration kill_window, int signal_number, std::mt19937_64& random,
               Totals& totals) {
  // Fresh copies: only files a previous trial rewrote need writing again.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (states[i] != State::Original) {
      write_file(queue / files[i].name, files[i].original);
      states[i] = State::Original;
    }
  }

  Helper helper;
  if (const std::string error = helper.start(box.binary(), box.dir(), {}); !error.empty()) {
    fail(totals, trial, "cannot start the helper: " + error);
    return;
  }
  helper.send(file_commands(queue, files));
  std::uniform_int_distribution<long> delay_us(
      0, std::chrono::duration_cast<std::chrono::microseconds>(kill_window).count());
  std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
  ::kill(helper.pid(), signal_number);
  const std::string status = helper.wait_exit(exit_timeout());
  const std::string output = helper.read_to_end(2s);
  ++totals.trials;
  if (status != "killed by signal " + std::to_string(signal_number)) {
    fail(totals, trial, "the helper ended by itself: " + status);
    return;
  }

  const int answered = answered_in_order(output);
  if (answered < 0) {
    fail(totals, trial, "answers out of order or malformed: \"" + output + "\"");
    return;
  }
  ++(answered == static_cast<int>(files.size()) ? totals.kills_after_all_answers
                                                : totals.kills_during_work);

  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string content = read_file(queue / files[i].name);
    states[i] = state_of(files[i], content);
    ++totals.files_checked;
    switch (states[i]) {
      case State::Original:
        ++totals.originals;
        if (static_cast<int>(i) < answered) {
          fail(totals, trial, files[i].name + " was answered but is not rewritten");
        }
        break;
      case State::Rewritten:
        ++totals.rewritten;
        if (static_cast<int>(i) > answered) {
          fail(totals, trial, files[i].name + " was rewritten ahead of the one in flight");
        }
        break;
      case State::Other:
        fail(totals, trial,
             files[i].name + " is neither original nor rewritten: " +
                 std::to_string(content.size()) + " bytes (original " +
                 std::to_string(files[i].original.size()) + ", rewritten " +
                 std::to_string(files[i].rewritten.size()) + ")");
        break;
    }
  }

  std::set<std::string> temps_now;
  for (const std::string& entry : folder_entries(queue)) {
    if (std::any_of(files.begin(), files.end(), [&](const QueueFile& f) { return f.name == entry; })) {
      continue;
    }
    if (!std::any_of(files.begin(), files.end(),
                     [&](const QueueFile& f) { return is_temp_name(entry, f.name); })) {
      fail(totals, trial, "unexpected file in the queue folder: " + entry);
      fs::remove(queue / entry);
      continue;
    }
    // Left for the next rewrite of that file to remove.
    temps_now.insert(entry);
    if (!totals.temps_there.contains(entry)) ++totals.temp_files;
    if (signal_number != SIGKILL) fail(totals, trial, "temporary file left by a stop: " + entry);
  }
  totals.temps_there = std::move(temps_now);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    usage();
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::mt19937_64 random(options.seed);
  std::cout << "crash trials: " << options.trials << " trials with SIG"
            << (options.signal_number == SIGKILL ? "KILL" : "TERM") << ", " << options.files
            << " files of " << options.min_mb << " to " << options.max_mb << " MB, seed "
            << options.seed << std::endl;

  Sandbox box(options.binary, options.samples);
  box.write_config(read_file(options.samples / "quillon-filter.cfg"));
  std::optional<TempDir> queue_home;
  if (!options.queue_parent.empty()) queue_home.emplace(options.queue_parent, "qf-crash-queue");
  const fs::path queue = (queue_home ? fs::path(queue_home->path()) : box.dir()) / "queue";
  fs::create_directory(queue);
  const std::vector<QueueFile> files = make_queue_files(options, random);

  Clock::duration run_time{};
  if (!run_oracle(box, queue, files, run_time)) {
    std::cout << "FAILED: the uninterrupted run did not give the expected files\n";
    return 1;
  }
  const auto run_ms = std::chrono::duration_cast<std::chrono::milliseconds>(run_time).count();
  std::cout << "uninterrupted run: " << run_ms << " ms for all files" << std::endl;

  // All files are rewritten now; the first trial writes the originals back.
  std::vector<State> states(files.size(), State::Rewritten);
  Totals totals;
  const Clock::time_point start = Clock::now();
  for (int trial = 1; trial <= options.trials; ++trial) {
    run_trial(trial, box, queue, files, states, run_time, options.signal_number, random, totals);
    if (trial % 50 == 0 && trial < options.trials) {
      std::cout << "  " << trial << " trials, " << totals.failures << " failures so far"
                << std::endl;
    }
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::duration<double>>(Clock::now() - start).count();

  // A last run over every file: what a killed helper left must be gone
  // with it, and every file must be its rewrite.
  Clock::duration last_run{};
  if (!run_oracle(box, queue, files, last_run)) {
    ++totals.failures;
    std::cerr << "FAILURE in the last uninterrupted run\n";
  }
  for (const std::string& entry : folder_entries(queue)) {
    if (entry.starts_with(".")) ++totals.temp_files_at_end;
  }

  // A kill can cut a log line short only if it lands inside the kernel's
  // copy of that line; reported, not counted as a failure.
  for (const std::string& record : log_records(read_file(box.log_path()))) {
    if (record.starts_with("malformed") || record.starts_with("unterminated")) {
      ++totals.torn_log_lines;
    }
  }

  std::cout << "trials:            " << totals.trials << " (" << seconds << " s)\n"
            << "kills:             " << totals.kills_during_work << " during work, "
            << totals.kills_after_all_answers << " after all answers\n"
            << "files checked:     " << totals.files_checked << "\n"
            << "  original:        " << totals.originals << "\n"
            << "  rewritten:       " << totals.rewritten << "\n"
            << "temp files left:   " << totals.temp_files << " (by a stop, each counted once)\n"
            << "temp files at end: " << totals.temp_files_at_end << "\n"
            << "torn log lines:    " << totals.torn_log_lines << "\n"
            << "failures:          " << totals.failures << "\n";
  return totals.failures == 0 ? 0 : 1;
}
