// End-to-end tests of quillon-filter-preview: the built preview runs the
// built helper on copies of the bundled sample messages (and a few broken
// ones), and its output, exit status and effect on the files are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/testing/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kPreview = QF_PREVIEW_PATH;
const fs::path kHelper = QF_BINARY_PATH;
const fs::path kSamples = QF_SAMPLES_DIR;
const fs::path kDocs = QF_DOCS_DIR;
constexpr auto kRunTimeout = std::chrono::seconds(120);

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every file below `dir` with its content, for comparing a folder before
// and after.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    files[fs::relative(entry.path(), dir).string()] =
        entry.is_regular_file() ? read_file(entry.path()) : "(folder)";
  }
  return files;
}

struct PreviewRun {
  std::string status;  // "exit 0", "signal 9", "timed out"
  std::string out;
  std::string err;
};

// Reads `fd` into `text` once; false at its end (EIO from a pty counts).
bool read_some(int fd, std::string& text) {
  char chunk[4096];
  const ssize_t got = ::read(fd, chunk, sizeof chunk);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) return false;
  text.append(chunk, static_cast<std::size_t>(got));
  return true;
}

// Runs the preview with `args`, TMPDIR set to `tmpdir`. With `terminal`,
// its standard output is a pseudo-terminal.
PreviewRun run_preview(const std::vector<std::string>& args, const fs::path& tmpdir,
                       bool terminal = false) {
  int out_read = -1, out_write = -1, err_pipe[2];
  if (terminal) {
    if (::openpty(&out_read, &out_write, nullptr, nullptr, nullptr) != 0) {
      return {"openpty failed", "", ""};
    }
  } else {
    int out_pipe[2];
    if (::pipe(out_pipe) != 0) return {"pipe failed", "", ""};
    out_read = out_pipe[0];
    out_write = out_pipe[1];
  }
  if (::pipe(err_pipe) != 0) return {"pipe failed", "", ""};

  std::vector<std::string> words = {kPreview.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string tmp_entry = "TMPDIR=" + tmpdir.string();
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "TMPDIR=", 7) != 0) envp.push_back(*entry);
  }
  envp.push_back(tmp_entry.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_write, 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_read);
    ::close(err_pipe[0]);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_write);
  ::close(err_pipe[1]);

  PreviewRun run;
  const Clock::time_point deadline = Clock::now() + kRunTimeout;
  pollfd fds[2] = {{out_read, POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && Clock::now() < deadline) {
    if (::poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!read_some(fds[i].fd, i == 0 ? run.out : run.err)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) {
      ::kill(pid, SIGKILL);
      ::close(fd.fd);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (Clock::now() >= deadline) {
    run.status = "timed out";
  } else if (WIFEXITED(status)) {
    run.status = "exit " + std::to_string(WEXITSTATUS(status));
  } else {
    run.status = "signal " + std::to_string(WTERMSIG(status));
  }
  return run;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The block of output for `name`: from the blank line before it (or the
// start) up to and including its summary line.
std::string section(std::string_view out, std::string_view name) {
  const std::size_t summary = out.find("\n" + std::string(name) + ": ");
  if (summary == std::string_view::npos) return {};
  const std::size_t end = out.find('\n', summary + 1);
  const std::size_t blank = summary == 0 ? std::string_view::npos : out.rfind("\n\n", summary - 1);
  const std::size_t start = blank == std::string_view::npos ? 0 : blank + 2;
  return std::string(out.substr(start, end - start + 1));
}

// A scratch folder for one test: TMPDIR of the preview, and where the
// messages are copied to.
class PreviewBlackBox : public ::testing::Test {
 protected:
  PreviewBlackBox() {
    fs::create_directory(tmpdir());
    fs::create_directory(queue());
    for (const char* name : {"msg0001.qf", "msg0002.qf", "msg0003.qf", "msg0004.qf"}) {
      fs::copy_file(kSamples / "queue" / name, queue() / name);
    }
  }

  fs::path tmpdir() const { return dir_ / "tmp"; }
  fs::path queue() const { return dir_ / "queue"; }
  fs::path sample_config() const { return kSamples / "quillon-filter.cfg"; }

  PreviewRun preview(std::vector<std::string> args, bool terminal = false) {
    args.insert(args.begin(), {"--helper", kHelper.string()});
    return run_preview(args, tmpdir(), terminal);
  }

  qf::TempDir temp_{"qf-preview-test"};
  fs::path dir_ = temp_.path();
};

constexpr std::string_view kMsg0001Report =
    "--- QUEUE/msg0001.qf (before)\n"
    "+++ QUEUE/msg0001.qf (after)\n"
    "@@ -1,20 +1,16 @@\n"
    "-Received: from client17.corp.internal (client17.corp.internal [10.0.4.17])\n"
    "-\tby mx1.corp.internal (Tessmark PRO v24.5.2) with ESMTPSA id 1234\n"
    "-\tfor <anna.berg@example.net>; Sun, 20 Dec 2026 09:14:03 +0100\n"
    "-Received: from localhost by mx1.corp.internal (Tessmark\n"
    "- PRO v24.5.2); Sun, 20 Dec 2026 09:14:02 +0100\n"
    "+Received: from client17.example.com (client17.example.com [10.0.4.17])\n"
    "+\tby mail.example.com (SMTP) with ESMTPSA id 1234\n"
    "+\tfor <anna.berg@example.net>; Sun, 20 Dec 2026 09:14:03 +0100\n"
    "+Received: from localhost by mail.example.com (SMTP); Sun, 20 Dec 2026 09:14:02 +0100\n"
    " DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com;\n"
    " \ts=sel2026; t=1797754443; h=from:to:subject:date:message-id;\n"
    " \tbh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\n"
    " \tb=c2FtcGxlIHNpZ25hdHVyZSBmb3IgdGhlIHF1aWxsb24tZmlsdGVyIHNhbXBsZXM=\n"
    "-X-Tessmark-Queue-ID: 20261220091403.1234\n"
    "-X-Originating-IP: [10.0.4.17]\n"
    "-Message-ID: <vexio-20261220.1234@mx1.corp.internal>\n"
    "+Message-ID: <msg-20261220.1234@mail.example.com>\n"
    " Date: Sun, 20 Dec 2026 09:14:03 +0100\n"
    "-From: Jonas Weber <jonas.weber@corp.internal>\n"
    "+From: Jonas Weber <jonas.weber@example.com>\n"
    " To: Anna Berg <anna.berg@example.net>\n"
    " Subject: Quarterly figures\n"
    "-X-Mailer: Tessmark Mail Server v24.5.2\n"
    " MIME-Version: 1.0\n"
    " Content-Type: text/plain; charset=utf-8\n"
    " Content-Transfer-Encoding: 8bit\n"
    "Rules, from the helper's log:\n"
    "  REWRITE Received: TSM product -> (SMTP)\n"
    "  HOSTNAME: mx1.corp.internal -> mail.example.com in received\n"
    "  HOSTNAME: corp.internal -> example.com in received\n"
    "  REWRITE Received: TSM product -> (SMTP)\n"
    "  HOSTNAME: mx1.corp.internal -> mail.example.com in received\n"
    "  STRIP: x-tessmark-queue-id\n"
    "  STRIP: x-originating-ip\n"
    "  REWRITE Message-ID: vexio- -> msg-\n"
    "  HOSTNAME: mx1.corp.internal -> mail.example.com in message-id\n"
    "  HOSTNAME: corp.internal -> example.com in from\n"
    "  STRIP: X-Mailer (Tessmark)\n"
    "warning: DKIM-Signature (d=example.com, s=sel2026) signs from, which is rewritten: the "
    "signature will no longer verify\n"
    "warning: DKIM-Signature (d=example.com, s=sel2026) signs message-id, which is rewritten: "
    "the signature will no longer verify\n"
    "warning: hostname_map pair \"corp.internal:example.com\" matched only part of the host "
    "name \"client17.corp.internal\" in received\n"
    "QUEUE/msg0001.qf: 7 headers changed (3 removed, 4 rewritten)\n";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_F(PreviewBlackBox, ShowsWhatTheHelperDoesToTheSamples) {
  fs::create_directory(queue() / "subfolder");  // not entered
  write_file(queue() / "subfolder" / "msg9999.qf", read_file(queue() / "msg0001.qf"));
  const auto before = snapshot(queue());

  const PreviewRun run = preview({sample_config().string(), queue().string()});
  EXPECT_EQ(run.status, "exit 0");
  EXPECT_EQ(run.err, "");
  const std::string q = queue().string();

  EXPECT_EQ(section(run.out, q + "/msg0001.qf"),
            replace_all(std::string(kMsg0001Report), "QUEUE", q));
  // msg0002 is an LF file: its header lines compare equal across the
  // change to CR LF, so only the rewritten headers show.
  const std::string msg0002 = section(run.out, q + "/msg0002.qf");
  EXPECT_TRUE(contains(msg0002,
                       "-X-Tessmark-Spam-Score: 0.4\n"
                       "+Received: from mail.example.net (mail.example.net [198.51.100.23])\n"))
      << msg0002;
  EXPECT_TRUE(contains(msg0002,
                       "-To: Jonas Weber <jonas.weber@corp.internal>\n"
                       "+To: Jonas Weber <jonas.weber@example.com>\n"))
      << msg0002;
  EXPECT_TRUE(
      contains(msg0002, "\n" + q + "/msg0002.qf: 3 headers changed (1 removed, 2 rewritten)\n"));
  EXPECT_FALSE(contains(msg0002, "warning:")) << msg0002;
  EXPECT_FALSE(contains(msg0002, "^M")) << msg0002;
  EXPECT_TRUE(
      contains(run.out, "\n" + q + "/msg0003.qf: 3 headers changed (0 removed, 3 rewritten)\n"));
  EXPECT_TRUE(contains(run.out, "\n" + q + "/msg0004.qf: no change\n"));
  EXPECT_FALSE(contains(run.out, "msg9999"));
  EXPECT_TRUE(run.out.ends_with(
      "Total: 4 messages, 3 changed, 1 unchanged, 0 not processed; 13 headers changed "
      "(4 removed, 9 rewritten); 4 warnings\n"))
      << run.out;
  // Messages in name order.
  EXPECT_LT(run.out.find("msg0001.qf: "), run.out.find("msg0002.qf: "));
  EXPECT_LT(run.out.find("msg0003.qf: "), run.out.find("msg0004.qf: "));
  // Not a terminal: no colours.
  EXPECT_FALSE(contains(run.out, "\x1b"));

  // The originals are only read, and the scratch folder is gone.
  EXPECT_EQ(snapshot(queue()), before);
  EXPECT_TRUE(fs::is_empty(tmpdir()));
}

TEST_F(PreviewBlackBox, ColoursOnlyOnATerminal) {
  const PreviewRun run =
      preview({sample_config().string(), (queue() / "msg0001.qf").string()}, true);
  EXPECT_EQ(run.status, "exit 0");
  EXPECT_TRUE(contains(run.out, "\x1b[31m-X-Mailer: Tessmark Mail Server v24.5.2\x1b[0m"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "\x1b[32m+From: Jonas Weber <jonas.weber@example.com>\x1b[0m"))
      << run.out;
}

TEST_F(PreviewBlackBox, DryRunConfigurationIsNotedAndStrippedSignatureWarned) {
  // The shipped configuration leaves modify_files off; with dkim- stripped
  // the signature itself goes.
  const fs::path config = dir_ / "strip-dkim.cfg";
  write_file(config, read_file(kDocs / "quillon-filter.cfg") + "\nstrip_headers=dkim-\n");
  const PreviewRun run = preview({config.string(), (queue() / "msg0001.qf").string()});
  EXPECT_EQ(run.status, "exit 0");
  EXPECT_TRUE(run.out.starts_with("note: " + config.string() + " does not set modify_files=true"))
      << run.out;
  EXPECT_TRUE(contains(run.out,
                       "warning: DKIM-Signature (d=example.com, s=sel2026) is removed: the "
                       "message goes out without this signature\n"))
      << run.out;
  // Defaults otherwise: no host names mapped, so none of those warnings.
  EXPECT_FALSE(contains(run.out, "hostname_map")) << run.out;
  EXPECT_TRUE(contains(run.out, "msg0001.qf: 5 headers changed (2 removed, 3 rewritten)\n"))
      << run.out;
}

TEST_F(PreviewBlackBox, MessagesThatCannotBeProcessedGiveStatusOne) {
  write_file(queue() / "bad-utf8.qf", "Subject: caf\xe9 noir\r\n\r\nbody");
  write_file(queue() / "empty.qf", "");
  const fs::path missing = dir_ / "missing.qf";
  const auto before = snapshot(queue());

  const PreviewRun run = preview({sample_config().string(), queue().string(), missing.string()});
  EXPECT_EQ(run.status, "exit 1");
  const std::string q = queue().string();
  EXPECT_TRUE(contains(run.out, q + "/bad-utf8.qf: not processed: Header block is not valid "
                                    "UTF-8, skipping: invalid utf-8 sequence of 1 bytes from "
                                    "index 12\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out,
                       q + "/empty.qf: not processed: No headers found in " + q + "/empty.qf\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out, missing.string() +
                                    ": not processed: cannot read it: No such file or "
                                    "directory (os error 2)\n"))
      << run.out;
  // The others are previewed all the same.
  EXPECT_TRUE(contains(run.out, q + "/msg0001.qf: 7 headers changed"));
  EXPECT_TRUE(contains(run.out, "Total: 7 messages, 3 changed, 1 unchanged, 3 not processed;"));
  EXPECT_EQ(snapshot(queue()), before);
}

TEST_F(PreviewBlackBox, HelperThatDoesNotRunGivesStatusOne) {
  struct Case {
    const char* name;
    std::string helper;
    const char* error;
  };
  const Case kCases[] = {
      {"missing", (dir_ / "no-such-helper").string(), "is not an executable file"},
      {"ends at once", "/bin/true", "INTF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const PreviewRun run =
        run_preview({"--helper", c.helper, sample_config().string(), queue().string()}, tmpdir());
    EXPECT_EQ(run.status, "exit 1");
    EXPECT_TRUE(contains(run.err, c.error)) << run.err;
    EXPECT_TRUE(contains(run.out, "msg0004.qf: not processed: the helper did not run\n") ||
                contains(run.out, "msg0004.qf: not processed: the helper did not answer for it\n"))
        << run.out;
    EXPECT_TRUE(fs::is_empty(tmpdir()));
  }
}

TEST_F(PreviewBlackBox, WrongUsageGivesStatusTwo) {
  const fs::path not_utf8 = dir_ / "latin1.cfg";
  write_file(not_utf8, "brand_name=Caf\xe9\n");
  const std::string config = sample_config().string();
  const std::string message = (queue() / "msg0001.qf").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  const Case kCases[] = {
      {"nothing", {}, "no CONFIG and no message given"},
      {"no message", {config}, "no message or folder given"},
      {"unknown option", {"--frobnicate", config, message}, "unknown option --frobnicate"},
      {"--helper without its path", {config, message, "--helper"}, "--helper needs a PATH"},
      {"missing configuration",
       {(dir_ / "none.cfg").string(), message},
       "cannot read the configuration file"},
      {"configuration not UTF-8",
       {not_utf8.string(), message},
       "is not UTF-8 text (invalid utf-8 sequence of 1 bytes from index 14)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const PreviewRun run = run_preview(c.args, tmpdir());
    EXPECT_EQ(run.status, "exit 2");
    EXPECT_TRUE(contains(run.err, c.error)) << run.err;
    EXPECT_TRUE(contains(run.err,
                         "Usage: quillon-filter-preview [--helper PATH] CONFIG "
                         "MESSAGE_OR_FOLDER...\n"))
        << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(PreviewBlackBox, HelpAndVersion) {
  const PreviewRun help = run_preview({"--help"}, tmpdir());
  EXPECT_EQ(help.status, "exit 0");
  EXPECT_TRUE(help.out.starts_with("Usage: quillon-filter-preview [--helper PATH] CONFIG"));
  EXPECT_TRUE(contains(help.out, "Exit status:"));
  const PreviewRun version = run_preview({"--version"}, tmpdir());
  EXPECT_EQ(version.status, "exit 0");
  EXPECT_EQ(version.out, "quillon-filter-preview 1.0.0\n");
}

}  // namespace
