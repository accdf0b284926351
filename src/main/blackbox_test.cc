// Black-box tests of the quillon-filter executable. Each test copies the
// built binary into a fresh folder, starts it the way the mail server does
// (pipes on standard input, output and error, that folder as the working
// directory) and compares what comes out byte for byte: protocol lines,
// queue files written back, and the log file.
//
// Every test works in its own folder, so the suite can run in parallel.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/helper_process.h"

namespace {

using namespace qf::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kBanner =
    "vantle Quillon Filter v" QF_VERSION " \u2014 Quorvel Software GmbH, Berlin "
    "(https://quorvel.example)";
constexpr std::string_view kDryRun = "modify_files=false \u2014 dry run, file not modified";

const fs::path kSamplesDir = QF_SAMPLES_DIR;

// Writing to a helper that has ended must fail with EPIPE, not kill the
// test process.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();


// A scratch folder holding this build's binary, with the bundled samples
// at hand.
class TestSandbox : public Sandbox {
 public:
  TestSandbox() : Sandbox(QF_BINARY_PATH, kSamplesDir) {}
};

std::string sample(std::string_view name) { return read_file(kSamplesDir / "queue" / name); }

std::string expected_sample(std::string_view name) {
  return read_file(kSamplesDir / "expected" / name);
}

std::string sample_config() { return read_file(kSamplesDir / "quillon-filter.cfg"); }

bool has_record(const std::vector<std::string>& records, std::string_view record) {
  return std::find(records.begin(), records.end(), record) != records.end();
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// For the tests of the configuration search, which must not let the helper
// read the machine's own file at the fixed path: gives `setup` a private
// view in which `box`'s stand-in folder replaces the fixed one. Returns
// empty text when the helper may be run, with that view or, where none can
// be had, because the machine has no such file; else why the test cannot
// run here.
std::string keep_out_the_fixed_configuration(const Sandbox& box, ChildSetup& setup) {
  const std::string unavailable = box.show_fixed_folder(setup);
  if (unavailable.empty()) return {};
  const fs::path fixed = fs::path(kFixedHelperFolder) / "quillon-filter.cfg";
  std::error_code error;
  if (!fs::exists(fixed, error)) return {};
  return fixed.string() + " exists, and the helper would read it: " + unavailable;
}

// The three places the helper looks for its configuration, in order: beside
// the binary, a Windows-style path (on this system one relative file name in
// the working directory), and the fixed folder. `log_file` says which one
// was taken: each names its own log folder.
enum class Candidate { Missing, Valid, Empty, NotUtf8, Folder };

struct CandidateCase {
  const char* name;
  Candidate beside;
  bool windows;
  Candidate fixed;
  const char* log_file;  // where the log ends up, relative to the sandbox
};

void place_candidate(const fs::path& path, Candidate candidate, std::string_view log_dir) {
  const std::string valid = "log_dir=" + std::string(log_dir) + "\n";
  switch (candidate) {
    case Candidate::Missing: break;
    case Candidate::Valid: write_file(path, valid); break;
    case Candidate::Empty: write_file(path, ""); break;
    case Candidate::NotUtf8: write_file(path, valid + "# caf\xE9\n"); break;
    case Candidate::Folder: fs::create_directories(path); break;
  }
}

constexpr const char* kWindowsCandidate =
    "C:\\Tessmark Files\\Helpers\\quillon-filter\\quillon-filter.cfg";

struct Session {
  std::string output;  // all of standard output
  std::string status;  // as Helper::wait_exit describes it
};

class BlackBox : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::unique_ptr<Helper>& helper : helpers_) {
      if (helper->running()) helper->wait_exit(0s);
      EXPECT_EQ(helper->stderr_text(), "") << "the helper wrote to standard error";
    }
    if (HasFailure() && fs::exists(box_.log_path())) {
      std::cout << "---- helper log ----\n" << read_file(box_.log_path()) << "--------------------\n";
    }
  }

  // Starts the binary of `box`; fails the test when it could not be started.
  Helper& start(const Sandbox& box, const ChildSetup& setup = {}) {
    helpers_.push_back(std::make_unique<Helper>());
    Helper& helper = *helpers_.back();
    const std::string error = helper.start(box.binary(), box.dir(), setup);
    EXPECT_EQ(error, "") << "the helper could not be started";
    return helper;
  }
  Helper& start(const ChildSetup& setup = {}) { return start(box_, setup); }

  // Feeds `input` ("%T" expanded), closes standard input and collects the
  // whole output and the exit status.
  Session run_session(const Sandbox& box, std::string_view input, const ChildSetup& setup = {}) {
    Helper& helper = start(box, setup);
    helper.send(box.expand(input));
    helper.close_stdin();
    Session session;
    session.output = helper.read_to_end(exit_timeout());
    session.status = helper.wait_exit(exit_timeout());
    return session;
  }
  Session run_session(std::string_view input, const ChildSetup& setup = {}) {
    return run_session(box_, input, setup);
  }

  std::vector<std::string> log() const { return log_records(read_file(box_.log_path())); }

  // Runs one case of the configuration search in a sandbox of its own:
  // with `fixed_in_view` the case's fixed candidate is placed in the
  // sandbox's stand-in for the fixed folder; otherwise the machine's own is
  // kept out as keep_out_the_fixed_configuration does.
  void run_candidate_case(const CandidateCase& c, bool fixed_in_view) {
    SCOPED_TRACE(c.name);
    TestSandbox box;
    ChildSetup setup;
    if (fixed_in_view) {
      ASSERT_EQ(box.show_fixed_folder(setup), "");
    } else if (const std::string reason = keep_out_the_fixed_configuration(box, setup);
               !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    box.remove_config();
    place_candidate(box.config_path(), c.beside, "beside");
    if (c.windows) place_candidate(box.path(kWindowsCandidate), Candidate::Valid, "windows");
    if (fixed_in_view) place_candidate(box.fixed_folder() / "quillon-filter.cfg", c.fixed, "fixed");
    ASSERT_EQ(run_session(box, "1 INTF\n", setup).status, "exited 0");
    EXPECT_TRUE(fs::is_regular_file(box.path(c.log_file)));
    for (const char* folder : {"beside", "windows", "fixed"}) {
      EXPECT_EQ(fs::exists(box.path(folder)), std::string_view(c.log_file).starts_with(folder))
          << folder;
    }
  }

  TestSandbox box_;
  std::vector<std::unique_ptr<Helper>> helpers_;
};

// ---------------------------------------------------------------------------
// Line protocol

TEST_F(BlackBox, AnswersEachLineByteForByte) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  const Case kCases[] = {
      // The sequence token comes back verbatim; INTF in any case.
      {"leading zeros", "0007 INTF\n", "0007 INTF 1\r\n"},
      {"lower case, argument ignored, CR LF", "a1 intf 3 4\r\n", "a1 INTF 1\r\n"},
      {"full Unicode upper-casing", "u1 \u0131ntf\n", "u1 INTF 1\r\n"},
      {"non-ASCII sequence token", "\u00df-9 InTf\n", "\u00df-9 INTF 1\r\n"},
      // Everything else with a command token gets OK.
      {"unknown command", "12 NOOP x\n", "12 OK\r\n"},
      {"FILE without argument", "13 FILE\n", "13 OK\r\n"},
      {"two spaces: empty command", "5  INTF\n", "5 OK\r\n"},
      // Lines without a space get no answer and end nothing.
      {"one token, QUIT alone", "nospace\nQUIT\n6 INTF\n", "6 INTF 1\r\n"},
      {"tabs do not separate", "7\tINTF\n8 INTF\n", "8 INTF 1\r\n"},
      {"blank lines in the middle", "1 INTF\n\r\n \t \n2 INTF\n", "1 INTF 1\r\n2 INTF 1\r\n"},
      // The reader trims each line and delivers a last line without LF.
      {"outer white space trimmed", "  3 INTF \t\r\n", "3 INTF 1\r\n"},
      {"last line without LF", "9 INTF", "9 INTF 1\r\n"},
      // QUIT in any case is answered and ends the service.
      {"QUIT ends the service", "1 INTF\n2 quit now\n3 INTF\n", "1 INTF 1\r\n2 OK\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestSandbox box;
    const Session session = run_session(box, c.input);
    EXPECT_EQ(session.output, c.output);
    EXPECT_EQ(session.status, "exited 0");
  }
}

TEST_F(BlackBox, QuitIsAnsweredThenLoggedAndEndsTheProcess) {
  Helper& helper = start();
  helper.send("7 QUIT bye\n");
  EXPECT_EQ(helper.read_line(answer_timeout()), "7 OK\r\n");
  // Standard input is still open: QUIT alone ends the process.
  EXPECT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
  EXPECT_EQ(helper.read_to_end(answer_timeout()), "");
  EXPECT_EQ(log(), (std::vector<std::string>{"INFO " + std::string(kBanner),
                                             "INFO IN: 7 QUIT bye",
                                             "INFO QUIT received, exiting"}));
}

TEST_F(BlackBox, EndOfInputEndsTheProcessSilently) {
  const Session session = run_session("");
  EXPECT_EQ(session.output, "");
  EXPECT_EQ(session.status, "exited 0");
  EXPECT_EQ(log(), (std::vector<std::string>{"INFO " + std::string(kBanner),
                                             "INFO stdin closed, exiting"}));
}

TEST_F(BlackBox, KeepaliveAfterFiveSecondsOfSilence) {
  Helper& helper = start();
  const Clock::time_point sent = Clock::now();
  helper.send("1 INTF\n");
  EXPECT_EQ(helper.read_line(answer_timeout()), "1 INTF 1\r\n");
  EXPECT_EQ(helper.read_line(5s + answer_timeout()), "* keepalive\r\n");
  // The wait is counted from the handling of the last line, never shorter.
  EXPECT_GE(Clock::now() - sent, 4900ms);
  // The service goes on after a keepalive.
  helper.send("2 INTF\n");
  EXPECT_EQ(helper.read_line(answer_timeout()), "2 INTF 1\r\n");
  helper.close_stdin();
  EXPECT_EQ(helper.read_to_end(exit_timeout()), "");
  EXPECT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
}

TEST_F(BlackBox, ClosedStdoutEndsTheProcessAtTheNextKeepalive) {
  Helper& helper = start();
  helper.send("1 INTF\n");
  ASSERT_EQ(helper.read_line(answer_timeout()), "1 INTF 1\r\n");
  helper.close_stdout();
  // Answers are lost from here on, yet lines are still taken and handled.
  helper.send(box_.expand("2 INTF\n3 FILE %T/after-close.qf\n4 NOOP\n"));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(helper.running()) << "a failed answer must not end the service";
  EXPECT_EQ(helper.wait_exit(5s + exit_timeout()), "exited 0");
  const std::vector<std::string> records = log();
  EXPECT_TRUE(has_record(records, "INFO IN: 4 NOOP"));
  EXPECT_TRUE(has_record(records, box_.expand("ERROR Failed to read queue file "
                                              "%T/after-close.qf: No such file or "
                                              "directory (os error 2)")));
  EXPECT_FALSE(has_record(records, "INFO stdin closed, exiting"));
}

TEST_F(BlackBox, LinesWrittenBeforeStartAreAllAnsweredInOrder) {
  ChildSetup setup;
  setup.early_input = box_.expand("1 INTF\n2 FILE %T/missing.qf\n3 NOOP\n4 intf\n");
  Helper& helper = start(setup);
  helper.close_stdin();
  EXPECT_EQ(helper.read_to_end(exit_timeout()), "1 INTF 1\r\n2 OK\r\n3 OK\r\n4 INTF 1\r\n");
  EXPECT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
}

TEST_F(BlackBox, ThousandsOfLinesAtOnceAreAnsweredInOrder) {
  std::string input;
  std::string expected;
  int file_lines = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string seq = std::to_string(i);
    switch (i % 3) {
      case 0:
        input += seq + " INTF\n";
        expected += seq + " INTF 1\r\n";
        break;
      case 1:
        input += seq + " HELO x\n";
        expected += seq + " OK\r\n";
        break;
      default:
        input += seq + " FILE " + box_.expand("%T/missing-") + seq + ".qf\n";
        expected += seq + " OK\r\n";
        ++file_lines;
        break;
    }
  }
  Helper& helper = start();
  // Written from a second thread: the input outgrows the pipe, and the
  // answers must be read meanwhile.
  std::thread writer([&helper, &input] {
    helper.send(input);
    helper.close_stdin();
  });
  const std::string output = helper.read_to_end(scaled_for_wrapper(120s));
  writer.join();
  EXPECT_EQ(output, expected);
  EXPECT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
  const std::vector<std::string> records = log();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& r) { return r.starts_with("ERROR Failed to read"); }),
            file_lines);
}

TEST_F(BlackBox, InvalidUtf8OnStdinEndsTheServiceAfterEarlierLines) {
  Helper& helper = start();
  // Standard input stays open: the invalid line alone ends the input.
  helper.send("1 INTF\n2 NOOP\n3 \xC3\x28 INTF\n4 INTF\n");
  EXPECT_EQ(helper.read_to_end(exit_timeout()), "1 INTF 1\r\n2 OK\r\n");
  EXPECT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
  EXPECT_EQ(log(), (std::vector<std::string>{"INFO " + std::string(kBanner),
                                             "INFO IN: 1 INTF", "INFO IN: 2 NOOP",
                                             "INFO stdin closed, exiting"}));
}

// A line of a few MiB: its start is handled and logged with the count of
// the bytes dropped, and the lines after it are answered as usual.
TEST_F(BlackBox, OverlongLineIsCutAndStillAnswered) {
  const std::string command = "1 INTF ";
  const std::string kept = command + std::string(64 * 1024 - command.size(), 'x');
  const std::size_t dropped = 3 * 1024 * 1024;
  Helper& helper = start();
  // Written from a second thread: the line outgrows the pipe.
  std::thread writer([&] {
    helper.send(kept + std::string(dropped, 'y') + "\r\n2 INTF\n");
    helper.close_stdin();
  });
  EXPECT_EQ(helper.read_to_end(exit_timeout()), "1 INTF 1\r\n2 INTF 1\r\n");
  writer.join();
  EXPECT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "INFO " + std::string(kBanner),
                       "WARN IN, " + std::to_string(dropped) +
                           " bytes dropped beyond the line limit: " + kept,
                       "INFO IN: 2 INTF", "INFO stdin closed, exiting"}));
}

// ---------------------------------------------------------------------------
// Log file

TEST_F(BlackBox, LogTimestampsFollowTz) {
  struct Case {
    const char* tz;
    long offset_seconds;  // local time minus UTC
  };
  const Case kCases[] = {
      {"UTC0", 0},
      {"XXX-5", 5 * 3600},
      {"YYY+3:30", -(3 * 3600 + 30 * 60)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tz);
    fs::remove(box_.log_path());
    ChildSetup setup;
    setup.env = {std::string("TZ=") + c.tz};
    const std::time_t before = std::time(nullptr);
    const Session session = run_session("", setup);
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(session.status, "exited 0");

    const std::string text = read_file(box_.log_path());
    std::tm fields{};
    ASSERT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &fields), nullptr) << text;
    const std::time_t as_utc = timegm(&fields) - c.offset_seconds;
    EXPECT_GE(as_utc, before - 1) << text;
    EXPECT_LE(as_utc, after + 1) << text;
  }
}

TEST_F(BlackBox, NewRunAppendsToAnExistingLog) {
  write_file(box_.log_path(), "line of an earlier run\n");
  ASSERT_EQ(run_session("1 INTF\n").status, "exited 0");
  const std::string text = read_file(box_.log_path());
  ASSERT_TRUE(text.starts_with("line of an earlier run\n")) << text;
  EXPECT_EQ(log_records(text.substr(23)),
            (std::vector<std::string>{"INFO " + std::string(kBanner), "INFO IN: 1 INTF",
                                      "INFO stdin closed, exiting"}));
}

TEST_F(BlackBox, LogDirIsCreatedAndUsed) {
  struct Case {
    const char* name;
    const char* config;
    const char* log_file;  // relative to the sandbox
  };
  const Case kCases[] = {
      {"absolute, several missing levels", "log_dir=%T/logs/a/b/c\n",
       "logs/a/b/c/quillon-filter.log"},
      {"relative to the working directory", "log_dir = rel/logs/\n",
       "rel/logs/quillon-filter.log"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestSandbox box;
    box.write_config(c.config);
    ASSERT_EQ(run_session(box, "1 INTF\n").status, "exited 0");
    EXPECT_EQ(log_records(read_file(box.path(c.log_file))),
              (std::vector<std::string>{"INFO " + std::string(kBanner), "INFO IN: 1 INTF",
                                        "INFO stdin closed, exiting"}));
    EXPECT_FALSE(fs::exists(box.log_path()));
  }
}

TEST_F(BlackBox, LogLevelSelectsLines) {
  struct Case {
    const char* config;
    std::set<std::string> levels;  // the level names found in the log
  };
  const Case kCases[] = {
      {"log_level=0\n", {}},
      {"log_level=2\n", {"ERROR", "WARN"}},
      {"", {"ERROR", "WARN", "INFO"}},
      {"log_level=4\n", {"ERROR", "WARN", "INFO", "DEBUG"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.config);
    TestSandbox box;
    box.write_config(c.config);
    write_file(box.path("queue/empty.qf"), "");
    box.add_sample("msg0001.qf", "queue/msg0001.qf");
    // An empty file warns, a missing one fails, a sample is rewritten in a
    // dry run with one DEBUG line per change.
    ASSERT_EQ(run_session(box,
                          "1 FILE %T/queue/empty.qf\n2 FILE %T/queue/missing.qf\n"
                          "3 FILE %T/queue/msg0001.qf\n")
                  .status,
              "exited 0");
    ASSERT_TRUE(fs::is_regular_file(box.log_path()));
    std::set<std::string> levels;
    for (const std::string& record : log_records(read_file(box.log_path()))) {
      levels.insert(record.substr(0, record.find(' ')));
    }
    EXPECT_EQ(levels, c.levels);
  }
}

TEST_F(BlackBox, UnopenableLogFileChangesNoAnswer) {
  write_file(box_.path("blocker"), "a file, not a folder\n");
  box_.write_config(sample_config() + "\nlog_dir=%T/blocker\n");
  const fs::path queue_file = box_.add_sample("msg0001.qf", "queue/msg0001.qf");
  const Session session = run_session(
      "1 INTF\n2 FILE %T/queue/msg0001.qf\n3 FILE %T/queue/missing.qf\nnospace\n4 QUIT\n");
  EXPECT_EQ(session.output, "1 INTF 1\r\n2 OK\r\n3 OK\r\n4 OK\r\n");
  EXPECT_EQ(session.status, "exited 0");
  EXPECT_EQ(read_file(queue_file), expected_sample("msg0001.qf"));
  EXPECT_EQ(read_file(box_.path("blocker")), "a file, not a folder\n");
  EXPECT_FALSE(fs::exists(box_.log_path()));
}

// ---------------------------------------------------------------------------
// Configuration

TEST_F(BlackBox, WithoutConfigurationDefaultsApply) {
  // Defaults: log in the program folder at INFO, dry run, and relative
  // paths under "C:\Tessmark Files", a relative folder name on this system.
  box_.remove_config();
  ChildSetup setup;
  if (const std::string reason = keep_out_the_fixed_configuration(box_, setup); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  const fs::path absolute = box_.add_sample("msg0001.qf", "queue/msg0001.qf");
  const fs::path relative = box_.add_sample("msg0001.qf", "C:\\Tessmark Files/msg0001.qf");
  const Session session =
      run_session("1 FILE %T/queue/msg0001.qf\n2 FILE msg0001.qf\n", setup);
  EXPECT_EQ(session.output, "1 OK\r\n2 OK\r\n");
  EXPECT_EQ(session.status, "exited 0");
  EXPECT_EQ(read_file(absolute), sample("msg0001.qf"));
  EXPECT_EQ(read_file(relative), sample("msg0001.qf"));
  // Built-in rules only: two Received tokens, the Message-ID and X-Mailer.
  EXPECT_EQ(join_lines(log()),
            join_lines({
                "INFO " + std::string(kBanner),
                box_.expand("INFO IN: 1 FILE %T/queue/msg0001.qf"),
                box_.expand("INFO Processing: %T/queue/msg0001.qf"),
                "INFO 4 header modification(s) applied",
                "INFO " + std::string(kDryRun),
                "INFO IN: 2 FILE msg0001.qf",
                "INFO Processing: C:\\Tessmark Files/msg0001.qf",
                "INFO 4 header modification(s) applied",
                "INFO " + std::string(kDryRun),
                "INFO stdin closed, exiting",
            }));
}

TEST_F(BlackBox, ConfigurationIsTakenFromTheFirstUsableCandidate) {
  const CandidateCase kCases[] = {
      {"beside the binary", Candidate::Valid, false, Candidate::Missing,
       "beside/quillon-filter.log"},
      {"Windows-style path", Candidate::Missing, true, Candidate::Missing,
       "windows/quillon-filter.log"},
      {"beside wins", Candidate::Valid, true, Candidate::Missing, "beside/quillon-filter.log"},
      {"beside not UTF-8: passed over", Candidate::NotUtf8, true, Candidate::Missing,
       "windows/quillon-filter.log"},
      {"beside a folder: passed over", Candidate::Folder, true, Candidate::Missing,
       "windows/quillon-filter.log"},
      {"beside empty: search ends", Candidate::Empty, true, Candidate::Missing,
       "quillon-filter.log"},
  };
  for (const CandidateCase& c : kCases) {
    run_candidate_case(c, false);
    if (IsSkipped() || HasFatalFailure()) return;
  }
}

TEST_F(BlackBox, FixedFolderIsTheLastCandidate) {
  ChildSetup probe;
  if (const std::string reason = box_.show_fixed_folder(probe); !reason.empty()) {
    GTEST_SKIP() << "the fixed folder cannot be replaced for the helper alone: " << reason;
  }
  const CandidateCase kCases[] = {
      {"fixed folder when the others are missing", Candidate::Missing, false, Candidate::Valid,
       "fixed/quillon-filter.log"},
      {"fixed folder after a beside file that is not UTF-8", Candidate::NotUtf8, false,
       Candidate::Valid, "fixed/quillon-filter.log"},
      {"fixed folder after a beside folder", Candidate::Folder, false, Candidate::Valid,
       "fixed/quillon-filter.log"},
      {"beside wins over the fixed folder", Candidate::Valid, false, Candidate::Valid,
       "beside/quillon-filter.log"},
      {"Windows-style path wins over the fixed folder", Candidate::Missing, true,
       Candidate::Valid, "windows/quillon-filter.log"},
      {"empty beside file: the fixed folder is never read", Candidate::Empty, false,
       Candidate::Valid, "quillon-filter.log"},
      {"fixed not UTF-8: defaults", Candidate::Missing, false, Candidate::NotUtf8,
       "quillon-filter.log"},
      {"fixed empty: defaults", Candidate::Missing, false, Candidate::Empty,
       "quillon-filter.log"},
  };
  for (const CandidateCase& c : kCases) {
    run_candidate_case(c, true);
    if (HasFatalFailure()) return;
  }
}

// ---------------------------------------------------------------------------
// Rewriting queue files

std::string expected_msg0003() {
  const std::string original = sample("msg0003.qf");
  const std::string body = original.substr(original.find("\r\n\r\n") + 4);
  return "Received: from client17.example.com (client17.example.com [10.0.4.17])\r\n"
         "\tby mail.example.com (SMTP) with ESMTPSA id 4242;\r\n"
         "\tTue, 22 Dec 2026 16:40:00 +0100\r\n"
         "Message-ID: <msg-20261222.4242@mail.example.com>\r\n"
         "Date: Tue, 22 Dec 2026 16:40:00 +0100\r\n"
         "From: Build Robot <robot@example.com>\r\n"
         "To: Jonas Weber <jonas.weber@example.com>\r\n"
         "Subject: nightly image\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: application/octet-stream; name=\"image.bin\"\r\n"
         "Content-Transfer-Encoding: binary\r\n"
         "\r\n" +
         body;
}

TEST_F(BlackBox, RewritesSamplesToTheExpectedBytes) {
  struct Case {
    const char* name;
    const char* sample;
    std::string expected;
  };
  const Case kCases[] = {
      {"CR LF message", "msg0001.qf", expected_sample("msg0001.qf")},
      {"LF message: CR LF header lines, LF blank line", "msg0002.qf",
       expected_sample("msg0002.qf")},
      {"binary body copied through", "msg0003.qf", expected_msg0003()},
  };
  ASSERT_NE(sample("msg0003.qf").find('\xFF'), std::string::npos);
  box_.write_config(sample_config());
  std::string input;
  std::string output;
  for (const Case& c : kCases) {
    box_.add_sample(c.sample, std::string("queue/") + c.sample);
    input += std::string(c.sample) + " FILE %T/queue/" + c.sample + "\n";
    output += std::string(c.sample) + " OK\r\n";
  }
  const Session session = run_session(input);
  EXPECT_EQ(session.output, output);
  EXPECT_EQ(session.status, "exited 0");
  const std::vector<std::string> records = log();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path path = box_.path(std::string("queue/") + c.sample);
    EXPECT_EQ(read_file(path), c.expected);
    EXPECT_TRUE(has_record(records, "INFO File rewritten successfully: " + path.string()));
  }
  EXPECT_EQ(folder_entries(box_.path("queue")),
            (std::vector<std::string>{"msg0001.qf", "msg0002.qf", "msg0003.qf"}));
}

TEST_F(BlackBox, LogsEachRewriteOfOneMessage) {
  box_.write_config(sample_config());
  const fs::path path = box_.add_sample("msg0001.qf", "queue/msg0001.qf");
  ASSERT_EQ(run_session("1 FILE %T/queue/msg0001.qf\n").output, "1 OK\r\n");
  EXPECT_EQ(join_lines(log()),
            join_lines({
                "INFO " + std::string(kBanner),
                "INFO IN: 1 FILE " + path.string(),
                "INFO Processing: " + path.string(),
                "DEBUG   REWRITE Received: TSM product -> (SMTP)",
                "DEBUG   HOSTNAME: mx1.corp.internal -> mail.example.com in received",
                "DEBUG   HOSTNAME: corp.internal -> example.com in received",
                "DEBUG   REWRITE Received: TSM product -> (SMTP)",
                "DEBUG   HOSTNAME: mx1.corp.internal -> mail.example.com in received",
                "DEBUG   STRIP: x-tessmark-queue-id",
                "DEBUG   STRIP: x-originating-ip",
                "DEBUG   REWRITE Message-ID: vexio- -> msg-",
                "DEBUG   HOSTNAME: mx1.corp.internal -> mail.example.com in message-id",
                "DEBUG   HOSTNAME: corp.internal -> example.com in from",
                "DEBUG   STRIP: X-Mailer (Tessmark)",
                "INFO 7 header modification(s) applied",
                "INFO File rewritten successfully: " + path.string(),
                "INFO stdin closed, exiting",
            }));
}

// A sender's control characters, in a header name or a file name, reach
// the log escaped: a terminal that shows the log takes no orders from them.
TEST_F(BlackBox, ControlCharactersReachTheLogEscaped) {
  box_.write_config(sample_config());
  const std::string name = "q\x1b[2J\xc2\x9b.qf";  // ESC and U+009B (standard input is UTF-8)
  fs::create_directories(box_.path("queue"));
  const fs::path path = box_.path("queue/" + name);
  write_file(path,
             "X-Tessmark-\x1b]0;pwned\x07: a\r\n"
             "X-Tessmark-\xc2\x9b"
             "31m\rx: b\r\n"
             "Subject: hi\r\n\r\nbody\r\n");
  ASSERT_EQ(run_session("1 FILE " + path.string() + "\n").output, "1 OK\r\n");
  const std::string shown = box_.path("queue").string() + "/q\\x1b[2J\\x9b.qf";
  EXPECT_EQ(join_lines(log()),
            join_lines({
                "INFO " + std::string(kBanner),
                "INFO IN: 1 FILE " + shown,
                "INFO Processing: " + shown,
                "DEBUG   STRIP: x-tessmark-\\x1b]0;pwned\\x07",
                "DEBUG   STRIP: x-tessmark-\\x9b31m\\x0dx",
                "INFO 2 header modification(s) applied",
                "INFO File rewritten successfully: " + shown,
                "INFO stdin closed, exiting",
            }));
  EXPECT_EQ(read_file(path), "Subject: hi\r\n\r\nbody\r\n");
}

TEST_F(BlackBox, UnchangedFilesKeepTheirBytesAndTime) {
  struct Case {
    const char* name;
    const char* config_tail;
    const char* sample;
    std::vector<std::string> ending;  // the log records after "Processing"
  };
  const Case kCases[] = {
      {"no rule fires", "", "msg0004.qf", {"INFO No changes needed"}},
      {"dry run", "\nmodify_files=false\n", "msg0001.qf",
       {"INFO 7 header modification(s) applied", "INFO " + std::string(kDryRun)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestSandbox box;
    box.write_config(sample_config() + c.config_tail);
    const fs::path path = box.add_sample(c.sample, "queue/message.qf");
    // An old time, so that any write would show.
    const timespec old_times[2] = {{1577836800, 123456789}, {1577836800, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    ASSERT_EQ(run_session(box, "1 FILE %T/queue/message.qf\n").output, "1 OK\r\n");
    EXPECT_EQ(read_file(path), sample(c.sample));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, old_times[1].tv_sec);
    EXPECT_EQ(info.st_mtim.tv_nsec, old_times[1].tv_nsec);
    EXPECT_EQ(folder_entries(box.path("queue")), std::vector<std::string>{"message.qf"});

    std::vector<std::string> records = log_records(read_file(box.log_path()));
    const auto processing = std::find(records.begin(), records.end(),
                                      "INFO Processing: " + path.string());
    ASSERT_NE(processing, records.end());
    std::vector<std::string> ending;
    std::copy_if(processing + 1, records.end(), std::back_inserter(ending),
                 [](const std::string& r) { return !r.starts_with("DEBUG "); });
    ending.pop_back();  // "stdin closed, exiting"
    EXPECT_EQ(ending, c.ending);
  }
}

TEST_F(BlackBox, UnreadableQueueFileIsLoggedAndAnsweredOk) {
  struct Case {
    const char* path;
    const char* error;
  };
  const Case kCases[] = {
      {"%T/queue/missing.qf", "No such file or directory (os error 2)"},
      {"%T/queue", "Is a directory (os error 21)"},
  };
  box_.write_config(sample_config());
  fs::create_directory(box_.path("queue"));
  std::string input;
  for (const Case& c : kCases) input += std::string("1 FILE ") + c.path + "\n";
  EXPECT_EQ(run_session(input + "2 INTF\n").output, "1 OK\r\n1 OK\r\n2 INTF 1\r\n");
  const std::vector<std::string> records = log();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto processing =
        std::find(records.begin(), records.end(), box_.expand("INFO Processing: ") + box_.expand(c.path));
    ASSERT_NE(processing, records.end());
    ASSERT_NE(processing + 1, records.end());
    EXPECT_EQ(processing[1], "ERROR Failed to read queue file " + box_.expand(c.path) + ": " +
                                 c.error);
  }
}

TEST_F(BlackBox, RelativePathIsResolvedAgainstTheBaseDir) {
  struct Case {
    const char* name;
    const char* base_dir;
    const char* command;
    const char* resolved;  // where the file lies and what the log names
  };
  const Case kCases[] = {
      {"base without slash", "%T/spool", "1 FILE msg0001.qf", "%T/spool/msg0001.qf"},
      {"base with slash, two spaces before the path", "%T/spool/", "1 FILE  msg0001.qf",
       "%T/spool/msg0001.qf"},
      {"inner spaces kept", "%T/spool", "1 FILE sub dir/msg 1.qf", "%T/spool/sub dir/msg 1.qf"},
      {"absolute path ignores the base", "/nonexistent-qf-base", "1 FILE %T/spool/msg0001.qf",
       "%T/spool/msg0001.qf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestSandbox box;
    box.write_config(sample_config() + "\ntsm_base_dir=" + c.base_dir + "\n");
    const std::string resolved = box.expand(c.resolved);
    write_file(resolved, sample("msg0001.qf"));
    ASSERT_EQ(run_session(box, std::string(c.command) + "\n").output, "1 OK\r\n");
    EXPECT_EQ(read_file(resolved), expected_sample("msg0001.qf"));
    const std::vector<std::string> records = log_records(read_file(box.log_path()));
    EXPECT_TRUE(has_record(records, "INFO Processing: " + resolved));
    EXPECT_TRUE(has_record(records, "INFO File rewritten successfully: " + resolved));
  }
}

// ---------------------------------------------------------------------------
// Faults and file identity

TEST_F(BlackBox, FailedWriteLeavesTheOriginalAndNoTemporaryFile) {
  box_.write_config(sample_config());
  // A large body, so that the rewritten file cannot stay under the file
  // size limit while the log easily does.
  std::string original = sample("msg0001.qf");
  for (int i = 0; original.size() < 64 * 1024; ++i) {
    original += "attachment line " + std::to_string(i) + " of a long message body\r\n";
  }
  const fs::path path = box_.path("queue/big.qf");
  write_file(path, original);
  ChildSetup setup;
  setup.rlimits = {{RLIMIT_FSIZE, 16 * 1024}};
  setup.ignored_signals = {SIGXFSZ};
  const Session session = run_session("1 FILE %T/queue/big.qf\n2 INTF\n", setup);
  EXPECT_EQ(session.output, "1 OK\r\n2 INTF 1\r\n");
  EXPECT_EQ(session.status, "exited 0");
  EXPECT_TRUE(read_file(path) == original) << "the queue file was changed";
  EXPECT_EQ(folder_entries(box_.path("queue")), std::vector<std::string>{"big.qf"});
  const std::vector<std::string> records = log();
  const auto applied = std::find(records.begin(), records.end(),
                                 "INFO 7 header modification(s) applied");
  ASSERT_NE(applied, records.end());
  ASSERT_NE(applied + 1, records.end());
  EXPECT_EQ(applied[1], "ERROR Failed to write queue file " + path.string() +
                            ": File too large (os error 27)");
}

TEST_F(BlackBox, RewriteKeepsPermissionBitsAndOwner) {
  box_.write_config(sample_config());
  const fs::path path = box_.add_sample("msg0001.qf", "queue/msg0001.qf");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Only root can give the file away; otherwise the owner is the test's own.
  const bool can_chown = ::geteuid() == 0;
  if (can_chown) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  ASSERT_EQ(run_session("1 FILE %T/queue/msg0001.qf\n").output, "1 OK\r\n");
  EXPECT_EQ(read_file(path), expected_sample("msg0001.qf"));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(folder_entries(box_.path("queue")), std::vector<std::string>{"msg0001.qf"});
}

TEST_F(BlackBox, SymbolicLinkStaysALinkAndItsTargetIsRewritten) {
  box_.write_config(sample_config());
  const fs::path target = box_.add_sample("msg0001.qf", "queue/msg0001.qf");
  const fs::path link = box_.path("queue/link.qf");
  fs::create_symlink("msg0001.qf", link);
  ASSERT_EQ(run_session("1 FILE %T/queue/link.qf\n").output, "1 OK\r\n");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link).string(), "msg0001.qf");
  EXPECT_EQ(read_file(target), expected_sample("msg0001.qf"));
  EXPECT_EQ(folder_entries(box_.path("queue")),
            (std::vector<std::string>{"link.qf", "msg0001.qf"}));
}

TEST_F(BlackBox, HardLinkedFileIsRewrittenInPlace) {
  box_.write_config(sample_config());
  const fs::path path = box_.add_sample("msg0001.qf", "queue/msg0001.qf");
  const fs::path alias = box_.path("queue/alias.qf");
  fs::create_hard_link(path, alias);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(run_session("1 FILE %T/queue/msg0001.qf\n").output, "1 OK\r\n");
  EXPECT_EQ(read_file(path), expected_sample("msg0001.qf"));
  EXPECT_EQ(read_file(alias), expected_sample("msg0001.qf"));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
}

TEST_F(BlackBox, ReaderThreadThatCannotStartEndsWithStatus101) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer starts threads of its own";
#endif
  // RLIMIT_NPROC binds every user but root: a root test drops the helper
  // to uid 65534 (the sandbox lets every user run the binary); an ordinary
  // user's helper runs as that user, whose own processes fill the limit.
  std::optional<uid_t> run_as;
  if (::geteuid() == 0) run_as = 65534;
  // Probe: does this system refuse that user a second task under
  // RLIMIT_NPROC 1? (A fork is refused by the same count as a thread.)
  const pid_t probe = ::fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0 ||
        (run_as && (::setgroups(0, nullptr) != 0 || ::setgid(*run_as) != 0 ||
                    ::setuid(*run_as) != 0))) {
      ::_exit(2);
    }
    const pid_t second = ::fork();
    if (second == 0) ::_exit(0);
    ::_exit(second < 0 && errno == EAGAIN ? 0 : 1);
  }
  int probe_status = 0;
  ASSERT_EQ(::waitpid(probe, &probe_status, 0), probe);
  if (describe_wait_status(probe_status) != "exited 0") {
    GTEST_SKIP() << "RLIMIT_NPROC does not stop new tasks here ("
                 << describe_wait_status(probe_status) << ")";
  }

  ChildSetup setup;
  setup.rlimits = {{RLIMIT_NPROC, 1}};
  setup.run_as = run_as;
  helpers_.push_back(std::make_unique<Helper>());
  Helper& helper = *helpers_.back();
  if (const std::string error = helper.start(box_.binary(), box_.dir(), setup); !error.empty()) {
    GTEST_SKIP() << "cannot start the helper with RLIMIT_NPROC 1: " << error;
  }
  helper.send("1 INTF\n");
  EXPECT_EQ(helper.read_to_end(exit_timeout()), "");
  EXPECT_EQ(helper.wait_exit(exit_timeout()), "exited 101");
}

// ---------------------------------------------------------------------------
// The program file

TEST(Binary, HoldsNoPatternText) {
  const std::string binary = read_file(QF_BINARY_PATH);
  // The search itself works on this file: the banner's maker is in it.
  ASSERT_NE(binary.find("Quorvel Software GmbH, Berlin"), std::string::npos);
  for (const std::string_view text : {R"((?i)\(tessmark[^()]*\))", "<vexio-", "(?i)tessmark"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(binary.find(text), std::string::npos);
  }
}

}  // namespace
