// End to end: the real helper writes its log over two runs, with the log
// rotated twice the way the shipped logrotate rule does it (renamed, the
// older file compressed, SIGHUP), and the built preview's --log reads the
// current, the rotated and the compressed file back. Each of its counts
// must be what grep -c finds in the same files.
#include <signal.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/src/log/logger.h"
#include "src/log_lines/log_lines.h"
#include "testing/child_process.h"
#include "testing/helper_process.h"

namespace qf::logread {
namespace {

using namespace qf::test;
namespace fs = std::filesystem;

[[maybe_unused]] const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// What an administrator would hand to grep -F for a log text at `level`:
// the level and the text up to its first hole, or the words after a hole
// that opens the text.
std::string grep_pattern(LogLevel level, std::string_view format) {
  const std::size_t hole = format.find("{}");
  if (hole == 0) return std::string(format.substr(2, format.find("{}", 2) - 2));
  return " " + std::string(log_level_name(level)) + " " + std::string(format.substr(0, hole));
}

// The number that follows the first `marker` in `text`, or -1.
long number_after(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return -1;
  long value = -1;
  std::from_chars(text.data() + at + marker.size(), text.data() + text.size(), value);
  return value;
}

// The number after "key": in the report's JSON, or -1.
long json_count(const std::string& json, std::string_view key) {
  return number_after(json, "\"" + std::string(key) + "\":");
}

// The value of the sample `series` (name and labels) in a Prometheus
// textfile, or -1.
long metric_value(const std::string& metrics, std::string_view series) {
  return number_after(metrics, "\n" + std::string(series) + " ");
}

// Runs a shell command and returns its standard output.
std::string shell(const std::string& command) {
  ChildProcess child;
  EXPECT_EQ(child.start({"/bin/sh", "-c", command}, {}, {}), "");
  const ChildOutput output = child.read_all(exit_timeout());
  EXPECT_EQ(child.wait_exit(exit_timeout()), "exited 0") << command << "\n" << output.err;
  return output.out;
}

bool gzip_file(const fs::path& from, const fs::path& to) {
  const std::string bytes = read_file(from);
  gzFile file = gzopen(to.c_str(), "wb");
  if (file == nullptr) return false;
  const int written = gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size()));
  return gzclose(file) == Z_OK && written == static_cast<int>(bytes.size()) &&
         fs::remove(from);
}

class LogReadBlackBox : public testing::Test {
 protected:
  LogReadBlackBox() : box_(QF_BINARY_PATH, QF_SAMPLES_DIR) {
    for (int i = 1; i <= 4; ++i) {
      const std::string name = "msg000" + std::to_string(i) + ".qf";
      box_.add_sample(name, "queue/" + name);
    }
    write_file(box_.path("queue/latin1.qf"), "Subject: caf\xE9\r\n\r\nbody\r\n");
    write_file(box_.path("queue/no-headers.qf"), "\r\n\r\nbody only\r\n");
    write_file(box_.path("queue/cr-only.qf"), "Subject: old line ends\rFrom: a@b\r\rbody\r");
    fs::create_directories(box_.path("queue/a-folder"));
  }

  // One FILE command for each kind of queue entry; returns the answers.
  std::string send_files(Helper& helper) {
    std::string answers;
    for (const char* name : {"msg0001.qf", "msg0002.qf", "msg0003.qf", "msg0004.qf",
                             "latin1.qf", "no-headers.qf", "cr-only.qf", "missing.qf",
                             "a-folder"}) {
      helper.send(box_.expand("7 FILE %T/queue/") + name + "\n");
      answers += helper.read_line(answer_timeout());
    }
    return answers;
  }

  // The samples are rewritten in place; later rounds get them fresh.
  void renew_samples() {
    for (int i = 1; i <= 4; ++i) {
      const std::string name = "msg000" + std::to_string(i) + ".qf";
      fs::remove(box_.path("queue/" + name));
      box_.add_sample(name, "queue/" + name);
    }
  }

  // Renames the log as logrotate does (the older rotated file compressed)
  // and tells the helper with SIGHUP.
  void rotate(Helper& helper) {
    if (fs::exists(box_.path("logs/quillon-filter.log.1"))) {
      ASSERT_TRUE(gzip_file(box_.path("logs/quillon-filter.log.1"),
                            box_.path("logs/quillon-filter.log.2.gz")));
    }
    fs::rename(box_.path("logs/quillon-filter.log"), box_.path("logs/quillon-filter.log.1"));
    ASSERT_EQ(::kill(helper.pid(), SIGHUP), 0);
  }

  Sandbox box_;
};

TEST_F(LogReadBlackBox, CountsWhatGrepCountsInTheRotatedAndCompressedFiles) {
  const std::string rules =
      "log_dir=%T/logs\nlog_level=4\nstrip_headers=x-tessmark-\n"
      "hostname_map=mx1.corp.internal:mail.example.com, corp.internal:example.com\n";
  std::string answers;
  for (int i = 0; i < 9; ++i) answers += "7 OK\r\n";
  box_.write_config("modify_files=true\n" + rules);
  {
    Helper helper;
    ASSERT_EQ(helper.start(box_.binary(), box_.dir(), {}), "");
    EXPECT_EQ(send_files(helper), answers);
    rotate(helper);
    renew_samples();
    EXPECT_EQ(send_files(helper), answers);
    rotate(helper);
    helper.send("9 QUIT\n");
    EXPECT_EQ(helper.read_line(answer_timeout()), "9 OK\r\n");
    ASSERT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
  }
  // A second run in dry-run mode, ended by closing its input.
  box_.write_config("modify_files=false\n" + rules);
  renew_samples();
  {
    Helper helper;
    ASSERT_EQ(helper.start(box_.binary(), box_.dir(), {}), "");
    EXPECT_EQ(send_files(helper), answers);
    helper.close_stdin();
    ASSERT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
  }
  const std::string logs = box_.path("logs").string();
  ASSERT_TRUE(fs::exists(logs + "/quillon-filter.log.2.gz"));
  ASSERT_TRUE(fs::exists(logs + "/quillon-filter.log.1"));

  ChildProcess preview;
  const std::string metrics_file = box_.path("metrics.prom").string();
  ASSERT_EQ(preview.start({QF_PREVIEW_PATH, "--log", "--json", "--prometheus", metrics_file,
                           logs + "/quillon-filter.log", logs + "/quillon-filter.log.1",
                           logs + "/quillon-filter.log.2.gz"},
                          {}, {}),
            "");
  const ChildOutput output = preview.read_all(exit_timeout());
  // The read failures are failures of the span.
  EXPECT_EQ(preview.wait_exit(exit_timeout()), "exited 1") << output.err;
  const std::string& json = output.out;

  const std::string metrics = read_file(metrics_file);
  auto outcome = [](std::string_view key) {
    return "quillon_filter_log_message_outcomes_total{outcome=\"" + std::string(key) + "\"}";
  };
  struct Kind {
    const char* key;
    LogLevel level;
    std::string_view format;
    long least;          // the fixture makes at least this many
    std::string metric;  // the sample of the textfile, if any
  };
  auto line = [](LogKind kind) { return log_line_format(kind); };
  const Kind kKinds[] = {
      {"commands", LogLevel::Info, line(LogKind::Command).format, 28,
       "quillon_filter_log_commands_total"},
      {"start_ups", LogLevel::Info, line(LogKind::StartUp).format, 2,
       "quillon_filter_log_start_ups_total"},
      {"messages", LogLevel::Info, line(LogKind::Processing).format, 27,
       "quillon_filter_log_messages_total"},
      {"rewritten", LogLevel::Info, line(LogKind::Rewritten).format, 6, outcome("rewritten")},
      {"unchanged", LogLevel::Info, line(LogKind::NoChanges).format, 1, outcome("unchanged")},
      {"dry_run", LogLevel::Info, line(LogKind::DryRun).format, 3, outcome("dry_run")},
      {"skipped_not_utf8", LogLevel::Warn, line(LogKind::NotUtf8).format, 3,
       outcome("skipped_not_utf8")},
      {"skipped_cr_only", LogLevel::Warn, line(LogKind::CrOnly).format, 3,
       outcome("skipped_cr_only")},
      {"skipped_no_headers", LogLevel::Warn, line(LogKind::NoHeaders).format, 3,
       outcome("skipped_no_headers")},
      {"read_failures", LogLevel::Error, line(LogKind::ReadFailed).format, 6,
       outcome("read_failures")},
      {"write_failures", LogLevel::Error, line(LogKind::WriteFailed).format, 0,
       outcome("write_failures")},
      {"pattern_search_failures", LogLevel::Error, line(LogKind::MatchFailed).format, 0,
       outcome("pattern_search_failures")},
      {"memory_failures", LogLevel::Error, line(LogKind::OutOfMemory).format, 0,
       outcome("memory_failures")},
      {"rule_lines", LogLevel::Debug, "  ", 10, ""},
  };
  const std::string all_lines =
      "gzip -dcf '" + logs + "/quillon-filter.log.2.gz' '" + logs + "/quillon-filter.log.1' '" +
      logs + "/quillon-filter.log'";
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.key);
    const std::string pattern = grep_pattern(kind.level, kind.format);
    // grep -c exits 1 when it counts none.
    const std::string counted = shell(all_lines + " | grep -c -F -- '" + pattern + "' || true");
    const long expected = std::stol(counted);
    EXPECT_GE(expected, kind.least);
    EXPECT_EQ(json_count(json, kind.key), expected) << json;
    if (!kind.metric.empty()) {
      EXPECT_EQ(metric_value(metrics, kind.metric), expected) << metrics;
    }
  }
  EXPECT_EQ(json_count(json, "lines"), std::stol(shell(all_lines + " | wc -l")));
  // Every line the helper wrote is one of its known texts: a new text the
  // reader does not know yet shows here.
  EXPECT_EQ(json_count(json, "unknown_lines"), 0) << json;
  // Read oldest first, each start-up follows the run before's exit line.
  EXPECT_EQ(json.find("\"after_silent_end\":true"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"name\":\"mx1.corp.internal -> mail.example.com\",\"count\":"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace qf::logread
