// load_sim: a mail server in a hurry. One thread pumps FILE commands (with
// INTF, unknown commands, lines without a space and FILEs of missing
// messages mixed in) into the helper as fast as it takes them, over a few
// thousand small queue files used again and again; a second thread reads
// the answers and checks that every line that has an answer gets exactly
// one, in order, and that lines without a space get none.
//
// The helper's peak memory (VmHWM) is read from /proc when the answer to a
// tenth of the FILE commands has come and again after the last one; it
// must stay flat: at most 10% + 2 MB more at the end. (Without a window the
// helper's reader runs ahead until 4 MiB of lines wait unanswered, so the
// early peak already holds them; --window bounds that and makes the check
// sharper. An AddressSanitizer
// build keeps freed memory in quarantine, so its peak grows by design.)
// At the end every
// queue file must hold its expected bytes, no temporary file may be left,
// and the log must show each FILE processed once.
//
// Exits 0 when all checks passed, 1 otherwise, 2 on a usage error.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "reliability/tool_options.h"
#include "testing/helper_process.h"
#include "testing/process_status.h"

namespace {

using namespace qf::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Options {
  long commands = 100000;  // FILE commands
  int files = 3000;
  long window = 0;  // answers outstanding at most; 0: no limit
  fs::path binary = QF_BINARY_PATH;
  fs::path samples = QF_SAMPLES_DIR;
};

void usage() {
  std::cerr << "usage: load_sim [--commands N] [--files N] [--window N] [--binary PATH]\n"
               "                [--samples DIR]\n";
}

using qf::reliability::for_each_option;
using qf::reliability::parse_number;

bool parse_options(int argc, char** argv, Options& options) {
  return for_each_option(argc, argv, [&](std::string_view flag, std::string_view value) {
    if (flag == "--commands") return parse_number(value, options.commands) && options.commands >= 10;
    if (flag == "--files") return parse_number(value, options.files) && options.files > 0;
    if (flag == "--window") return parse_number(value, options.window) && options.window >= 0;
    if (flag == "--binary") options.binary = value;
    else if (flag == "--samples") options.samples = value;
    else return false;
    return true;
  });
}

// The queue files: three kinds of sample, one rewritten on first sight,
// one with LF line ends, one that no rule touches.
struct Kind {
  const char* sample;
  const char* expected;  // nullptr: stays as it is
};
constexpr Kind kKinds[] = {
    {"msg0001.qf", "msg0001.qf"},
    {"msg0002.qf", "msg0002.qf"},
    {"msg0004.qf", nullptr},
};

struct Line {
  std::string text;    // with its LF
  std::string answer;  // with its CR LF; empty when none is due
  bool is_file = false;
};

// Every 97th FILE names a message that does not exist.
bool names_missing_file(long i) { return i % 97 == 96; }

// The whole conversation, decided up front.
std::vector<Line> make_plan(const Options& options, const Sandbox& box) {
  std::vector<Line> plan;
  plan.reserve(static_cast<std::size_t>(options.commands + options.commands / 5));
  const std::string queue = box.path("queue").string() + "/";
  for (long i = 0; i < options.commands; ++i) {
    const std::string seq = "F" + std::to_string(i);
    std::string path = queue + "m" + std::to_string(i % options.files) + ".qf";
    if (names_missing_file(i)) path = queue + "missing" + std::to_string(i) + ".qf";
    plan.push_back({seq + " FILE " + path + "\n", seq + " OK\r\n", true});
    const std::string n = std::to_string(i);
    switch (i % 40) {
      case 9: plan.push_back({"I" + n + " INTF 3\n", "I" + n + " INTF 1\r\n"}); break;
      case 19: plan.push_back({"U" + n + " NOOP with args\n", "U" + n + " OK\r\n"}); break;
      case 29: plan.push_back({"nospace-" + n + "\n", ""}); break;
      case 39: plan.push_back({"E" + n + "  FILE\n", "E" + n + " OK\r\n"}); break;
      default: break;
    }
  }
  return plan;
}

// Peak resident set size of `pid` in kB; nullopt when gone.
std::optional<long> peak_memory_kb(pid_t pid) {
  const std::optional<std::size_t> bytes = status_bytes(pid, "VmHWM");
  if (!bytes) return std::nullopt;
  return static_cast<long>(*bytes / 1024);
}

long count_records(const std::vector<std::string>& records, std::string_view prefix) {
  return std::count_if(records.begin(), records.end(),
                       [&](const std::string& r) { return r.starts_with(prefix); });
}

// Lets the writer run at most `window` answers ahead of the reader.
class AnswerWindow {
 public:
  explicit AnswerWindow(long window) : window_(window) {}
  void wait_for_room(long sent) {
    if (window_ == 0) return;
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || sent - answered_ < window_; });
  }
  void answered(long count) {
    std::lock_guard lock(mutex_);
    answered_ = count;
    room_.notify_one();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    room_.notify_one();
  }

 private:
  const long window_;
  std::mutex mutex_;
  std::condition_variable room_;
  long answered_ = 0;
  bool stopped_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    usage();
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  Sandbox box(options.binary, options.samples);
  // The sample configuration at INFO: the log stays a record of every
  // FILE without a line per single rewrite.
  box.write_config(read_file(options.samples / "quillon-filter.cfg") + "\nlog_level=3\n");
  for (int k = 0; k < options.files; ++k) {
    box.add_sample(kKinds[k % 3].sample, "queue/m" + std::to_string(k) + ".qf");
  }
  const std::vector<Line> plan = make_plan(options, box);
  // Which files the plan names at least once, and how many FILEs miss.
  std::vector<bool> named(static_cast<std::size_t>(options.files), false);
  long missing_files = 0;
  for (long i = 0; i < options.commands; ++i) {
    if (names_missing_file(i)) {
      ++missing_files;
    } else {
      named[static_cast<std::size_t>(i % options.files)] = true;
    }
  }
  std::vector<const Line*> answered_lines;
  for (const Line& line : plan) {
    if (!line.answer.empty()) answered_lines.push_back(&line);
  }
  const long first_sample_at = options.commands / 10;  // FILE answers

  Helper helper;
  if (const std::string error = helper.start(box.binary(), box.dir(), {}); !error.empty()) {
    std::cerr << "cannot start the helper: " << error << "\n";
    return 1;
  }
  std::cout << "load: " << options.commands << " FILE commands over " << options.files
            << " files, " << plan.size() << " lines in all, window "
            << (options.window == 0 ? std::string("unlimited") : std::to_string(options.window))
            << "\n";

  AnswerWindow window(options.window);
  const Clock::time_point start = Clock::now();
  std::atomic<bool> send_failed = false;
  std::thread writer([&] {
    std::string batch;
    long sent_answerable = 0;
    for (const Line& line : plan) {
      batch += line.text;
      if (!line.answer.empty()) ++sent_answerable;
      if (batch.size() >= 16384 || &line == &plan.back()) {
        window.wait_for_room(sent_answerable);
        if (!helper.send(batch)) {
          send_failed = true;
          return;
        }
        batch.clear();
      }
    }
  });

  long received = 0;
  long file_answers = 0;
  long keepalives = 0;
  std::string mismatch;
  std::optional<long> peak_early;
  std::optional<long> peak_end;
  Clock::time_point last_answer = start;
  while (received < static_cast<long>(answered_lines.size())) {
    const std::string line = helper.read_line(scaled_for_wrapper(60s));
    if (line.empty()) {
      mismatch = "no answer within 60 s after " + std::to_string(received) + " answers";
      break;
    }
    if (line == "* keepalive\r\n") {
      ++keepalives;
      continue;
    }
    const Line& due = *answered_lines[static_cast<std::size_t>(received)];
    if (line != due.answer) {
      mismatch = "answer " + std::to_string(received) + " is \"" + line + "\", expected \"" +
                 due.answer + "\"";
      break;
    }
    ++received;
    window.answered(received);
    if (due.is_file && ++file_answers == first_sample_at) peak_early = peak_memory_kb(helper.pid());
  }
  last_answer = Clock::now();
  peak_end = peak_memory_kb(helper.pid());
  window.stop();
  writer.join();

  // Only now may the input end: the helper then exits.
  helper.close_stdin();
  const std::string extra = helper.read_to_end(exit_timeout());
  const std::string status = helper.wait_exit(exit_timeout());
  const double seconds =
      std::chrono::duration_cast<std::chrono::duration<double>>(last_answer - start).count();

  std::vector<std::string> failures;
  if (send_failed) failures.push_back("the helper stopped taking input");
  if (!mismatch.empty()) failures.push_back(mismatch);
  if (!extra.empty()) failures.push_back("output after the last answer: \"" + extra + "\"");
  if (status != "exited 0") failures.push_back("the helper " + status);

  long rewritable_files = 0;
  for (int k = 0; k < options.files; ++k) {
    const Kind& kind = kKinds[k % 3];
    const bool rewritten = named[static_cast<std::size_t>(k)] && kind.expected != nullptr;
    if (rewritten) ++rewritable_files;
    const std::string content = read_file(box.path("queue/m" + std::to_string(k) + ".qf"));
    const std::string expected =
        rewritten ? read_file(options.samples / "expected" / kind.expected)
                  : read_file(options.samples / "queue" / kind.sample);
    if (content != expected) {
      failures.push_back("m" + std::to_string(k) + ".qf does not hold the expected bytes");
      break;
    }
  }
  for (const std::string& entry : folder_entries(box.path("queue"))) {
    if (entry.starts_with(".")) failures.push_back("temporary file left: " + entry);
  }

  const std::vector<std::string> records = log_records(read_file(box.log_path()));
  const long processed = count_records(records, "INFO Processing: ");
  const long rewritten = count_records(records, "INFO File rewritten successfully: ");
  const long unreadable = count_records(records, "ERROR Failed to read queue file ");
  if (processed != options.commands) {
    failures.push_back("log shows " + std::to_string(processed) + " files processed");
  }
  // Each file is rewritten on the first FILE that names it, and only then.
  if (rewritten != rewritable_files) {
    failures.push_back("log shows " + std::to_string(rewritten) + " files rewritten");
  }
  if (unreadable != missing_files) {
    failures.push_back("log shows " + std::to_string(unreadable) + " unreadable files, expected " +
                       std::to_string(missing_files));
  }
  if (count_records(records, "malformed") + count_records(records, "unterminated") > 0) {
    failures.push_back("the log holds malformed lines");
  }

  std::cout << "lines sent:        " << plan.size() << " (" << options.commands << " FILE)\n"
            << "answers:           " << received << " of " << answered_lines.size()
            << " due, in order\n"
            << "keepalives:        " << keepalives << "\n"
            << "duration:          " << seconds << " s ("
            << static_cast<long>(static_cast<double>(options.commands) / std::max(seconds, 1e-9))
            << " FILE/s)\n"
            << "VmHWM after " << first_sample_at << " FILE: "
            << (peak_early ? std::to_string(*peak_early) + " kB" : std::string("not sampled"))
            << "\n"
            << "VmHWM after " << options.commands << " FILE: "
            << (peak_end ? std::to_string(*peak_end) + " kB" : std::string("not sampled")) << "\n";

  if (!peak_early || !peak_end) {
    failures.push_back("peak memory could not be read");
  } else if (*peak_end > *peak_early + *peak_early / 10 + 2048) {
    failures.push_back("memory grew from " + std::to_string(*peak_early) + " kB to " +
                       std::to_string(*peak_end) + " kB");
  }
  for (const std::string& failure : failures) std::cout << "FAILURE: " << failure << "\n";
  std::cout << (failures.empty() ? "load: passed\n" : "load: FAILED\n");
  return failures.empty() ? 0 : 1;
}
