// End-to-end tests of quillon-filter-preview: the built preview on the
// bundled sample messages (and a few broken ones), and its output, exit
// status and effect on the files are checked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testing/child_process.h"
#include "testing/forked.h"
#include "testing/helper_process.h"
#include "testing/log_records.h"
#include "testing/output_formats.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qf::test::read_file;
using qf::test::replace_all;
using qf::test::write_file;

const fs::path kPreview = QF_PREVIEW_PATH;
const fs::path kHelper = QF_BINARY_PATH;
const fs::path kSamples = QF_SAMPLES_DIR;
const fs::path kDocs = QF_DOCS_DIR;
constexpr auto kRunTimeout = std::chrono::seconds(120);

using PreviewRun = qf::test::ProgramRun;

// Runs the preview with `args`, TMPDIR set to `tmpdir` and `env` added.
// With `terminal`, its standard output is a pseudo-terminal.
PreviewRun run_preview(const std::vector<std::string>& args, const fs::path& tmpdir,
                       bool terminal = false, std::vector<std::string> env = {}) {
  std::vector<std::string> command = {kPreview.string()};
  command.insert(command.end(), args.begin(), args.end());
  env.push_back("TMPDIR=" + tmpdir.string());
  return qf::test::run_program(command, {}, {.env = env, .terminal_stdout = terminal},
                               kRunTimeout);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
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

// A folder for one test: TMPDIR of the preview (which must stay empty),
// where the messages are copied to, and an installed helper with the
// sample configuration beside it, the file that helper reads. The helper
// is a script that would leave a mark if it were started.
class PreviewBlackBox : public ::testing::Test {
 protected:
  PreviewBlackBox() {
    fs::create_directory(tmpdir());
    fs::create_directory(queue());
    for (const char* name : {"msg0001.qf", "msg0002.qf", "msg0003.qf", "msg0004.qf"}) {
      fs::copy_file(kSamples / "queue" / name, queue() / name);
    }
    write_file(helper(), "#!/bin/sh\ntouch '" + helper_mark().string() + "'\n");
    fs::permissions(helper(), fs::perms::owner_all);
    fs::copy_file(kSamples / "quillon-filter.cfg", sample_config());
  }

  fs::path tmpdir() const { return dir_ / "tmp"; }
  fs::path queue() const { return dir_ / "queue"; }
  fs::path helper() const { return dir_ / "helper/quillon-filter"; }
  fs::path helper_mark() const { return dir_ / "helper-was-run"; }
  fs::path sample_config() const { return dir_ / "helper/quillon-filter.cfg"; }

  PreviewRun preview(std::vector<std::string> args, bool terminal = false) {
    args.insert(args.begin(), {"--helper", helper().string()});
    return run_preview(args, tmpdir(), terminal);
  }

  qf::test::TempDir temp_{"qf-preview-test"};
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
    "Rules that fired:\n"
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

TEST_F(PreviewBlackBox, ShowsWhatTheHelperDoesToTheSamples) {
  fs::create_directory(queue() / "subfolder");  // not entered
  write_file(queue() / "subfolder" / "msg9999.qf", read_file(queue() / "msg0001.qf"));
  const auto before = qf::test::folder_snapshot(queue());

  const PreviewRun run = preview({sample_config().string(), queue().string()});
  EXPECT_EQ(run.status, "exited 1");  // the warnings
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
  // Every configured rule fires in one sample or another.
  EXPECT_FALSE(contains(run.out, "fired in no message")) << run.out;
  EXPECT_TRUE(run.out.ends_with(
      "Total: 4 messages, 3 changed, 1 unchanged, 0 not processed; 13 headers changed "
      "(4 removed, 9 rewritten); 4 warnings\n"))
      << run.out;
  // Messages in name order.
  EXPECT_LT(run.out.find("msg0001.qf: "), run.out.find("msg0002.qf: "));
  EXPECT_LT(run.out.find("msg0003.qf: "), run.out.find("msg0004.qf: "));
  // Not a terminal: no colours.
  EXPECT_FALSE(contains(run.out, "\x1b"));

  // The messages are only read, and nothing else is written either.
  EXPECT_EQ(qf::test::folder_snapshot(queue()), before);
  EXPECT_TRUE(fs::is_empty(tmpdir()));
}

TEST_F(PreviewBlackBox, ColoursOnlyOnATerminal) {
  const PreviewRun run =
      preview({sample_config().string(), (queue() / "msg0001.qf").string()}, true);
  EXPECT_EQ(run.status, "exited 1");
  EXPECT_TRUE(contains(run.out, "\x1b[31m-X-Mailer: Tessmark Mail Server v24.5.2\x1b[0m"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "\x1b[32m+From: Jonas Weber <jonas.weber@example.com>\x1b[0m"))
      << run.out;
}

TEST_F(PreviewBlackBox, DryRunConfigurationIsNotedAndStrippedSignatureWarned) {
  // The shipped configuration leaves modify_files off; with dkim- stripped
  // the signature itself goes.
  const fs::path config = dir_ / "strip-dkim.cfg";
  const std::string shipped = read_file(kDocs / "quillon-filter.cfg");
  ASSERT_TRUE(contains(shipped, "\nstrip_headers=\n"));
  write_file(config, replace_all(shipped, "\nstrip_headers=\n", "\nstrip_headers=dkim-\n"));
  const PreviewRun run = preview({config.string(), (queue() / "msg0001.qf").string()});
  EXPECT_EQ(run.status, "exited 1");
  EXPECT_TRUE(contains("\n" + run.out,
                       "\nnote: " + config.string() + " does not set modify_files=true"))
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
  const auto before = qf::test::folder_snapshot(queue());

  const PreviewRun run = preview({sample_config().string(), queue().string(), missing.string()});
  EXPECT_EQ(run.status, "exited 1");
  const std::string q = queue().string();
  EXPECT_TRUE(contains(run.out, q + "/bad-utf8.qf: not processed: Header block is not valid "
                                    "UTF-8, skipping: invalid utf-8 sequence of 1 bytes from "
                                    "index 12\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out,
                       q + "/empty.qf: not processed: No headers found in " + q + "/empty.qf\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out, missing.string() + ": not processed: Failed to read queue file " +
                                    missing.string() +
                                    ": No such file or directory (os error 2)\n"))
      << run.out;
  // The others are previewed all the same.
  EXPECT_TRUE(contains(run.out, q + "/msg0001.qf: 7 headers changed"));
  EXPECT_TRUE(contains(run.out, "Total: 7 messages, 3 changed, 1 unchanged, 3 not processed;"));
  EXPECT_EQ(qf::test::folder_snapshot(queue()), before);
}

TEST_F(PreviewBlackBox, HelperIsFoundButNeverRun) {
  const PreviewRun run = preview({sample_config().string(), queue().string()});
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(contains(run.out, "msg0001.qf: 7 headers changed (3 removed, 4 rewritten)\n"));
  EXPECT_FALSE(fs::exists(helper_mark()));
}

TEST_F(PreviewBlackBox, ExitStatusSaysWhetherThereIsAnythingToReport) {
  const fs::path copy = dir_ / "copy.cfg";
  fs::copy_file(sample_config(), copy);
  const fs::path odd = dir_ / "helper/odd.cfg";
  write_file(odd, read_file(sample_config()) + "modify_files=True\n");
  const std::string quiet = (queue() / "msg0004.qf").string();  // no rule fires, no warning
  const std::string shadowed =
      copy.string() + ": the helper does not read this file: it reads " +
      fs::canonical(helper().parent_path()).string() +
      "/quillon-filter.cfg, the first of the places it looks that holds one; shown below is "
      "what it would do with this file\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* status;
    std::string starts_with;  // what the output begins with
  };
  const Case kCases[] = {
      {"nothing to report", {sample_config().string(), quiet}, "exited 0", "QUEUE/msg0004.qf: "},
      {"a warning about a message",
       {sample_config().string(), (queue() / "msg0001.qf").string()},
       "exited 1",
       "--- QUEUE/msg0001.qf"},
      // Said first, before the messages.
      {"a configuration the helper does not read", {copy.string(), quiet}, "exited 1", shadowed},
      // The built helper's own folder holds no configuration.
      {"the built helper", {"--helper", kHelper.string(), copy.string(), quiet}, "exited 1",
       copy.string() + ": the helper does not read this file: "},
      {"a line check's warning", {odd.string(), quiet}, "exited 1", odd.string() + ":"},
      {"a configuration that cannot be read", {(dir_ / "none.cfg").string(), quiet}, "exited 2",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const PreviewRun run = preview(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.out.starts_with(replace_all(c.starts_with, "QUEUE", queue().string())))
        << run.out;
  }
}

TEST_F(PreviewBlackBox, NoHelperFoundGivesStatusOne) {
  const fs::path empty = dir_ / "empty";
  fs::create_directory(empty);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  const Case kCases[] = {
      {"named but missing",
       {"--helper", (dir_ / "no-such-helper").string()},
       "no-such-helper is not an executable file"},
      // Nothing beside the built preview, nothing on PATH.
      {"none beside this program nor on PATH", {}, "nor on PATH; name it with --helper PATH"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {sample_config().string(), queue().string()});
    const PreviewRun run = run_preview(args, tmpdir(), false, {"PATH=" + empty.string()});
    EXPECT_EQ(run.status, "exited 1");
    EXPECT_TRUE(contains(run.err, c.error)) << run.err;
    // The messages are previewed all the same.
    EXPECT_TRUE(contains(run.out, "msg0001.qf: 7 headers changed (3 removed, 4 rewritten)\n"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "msg0004.qf: no change\n")) << run.out;
  }
}

TEST_F(PreviewBlackBox, LinesTakenForHeadersAreWarned) {
  // No blank line before the body: the whole file is the header block, and
  // the host name in the body would be rewritten with the headers.
  const fs::path runon = dir_ / "runon.qf";
  write_file(runon,
             "From: Jonas Weber <jonas.weber@corp.internal>\r\n"
             "Subject: figures\r\n"
             "Hello Anna,\r\n"
             "the figures from mx1.corp.internal: attached.\r\n"
             "Jonas\r\n");
  // The same mistake in a message that no rule changes.
  const fs::path plain = dir_ / "plain.qf";
  write_file(plain, "Subject: hi\nHello\n");
  const PreviewRun run = preview({sample_config().string(), runon.string(), plain.string()});
  EXPECT_EQ(run.status, "exited 1");
  EXPECT_EQ(section(run.out, runon.string()),
            "--- " + runon.string() + " (before)\n"
            "+++ " + runon.string() + " (after)\n"
            "@@ -1,5 +1,5 @@\n"
            "-From: Jonas Weber <jonas.weber@corp.internal>\n"
            "+From: Jonas Weber <jonas.weber@example.com>\n"
            " Subject: figures\n"
            " Hello Anna,\n"
            "-the figures from mx1.corp.internal: attached.\n"
            "+the figures from mail.example.com: attached.\n"
            " Jonas\n"
            "Rules that fired:\n"
            "  HOSTNAME: corp.internal -> example.com in from\n"
            "  HOSTNAME: mx1.corp.internal -> mail.example.com in the figures from "
            "mx1.corp.internal\n"
            "warning: no blank line before the body? these lines will be rewritten as headers: "
            "lines 3 and 5; line 3 reads \"Hello Anna,\"\n" +
                runon.string() + ": 2 headers changed (0 removed, 2 rewritten)\n");
  EXPECT_EQ(section(run.out, plain.string()),
            "warning: no blank line before the body? these lines will be rewritten as headers: "
            "line 2; line 2 reads \"Hello\"\n" +
                plain.string() + ": no change\n");
  EXPECT_TRUE(run.out.ends_with("; 2 headers changed (0 removed, 2 rewritten); 2 warnings\n"))
      << run.out;
}

// What the rewrite leaves in the delivered headers is warned of, one kind
// of trace per message, and a summary groups the messages by what is left.
TEST_F(PreviewBlackBox, WarnsOfWhatTheRewriteLeavesBehind) {
  const fs::path config = dir_ / "traces.cfg";
  write_file(config,
             "strip_headers=x-originating-ip\n"
             "xmailer_replacement=Tessmark relay\n"
             "hostname_map=mx1.int.acme.lan:mail.acme.com, ws12.int.acme.lan:mx1.int.acme.lan\n");
  struct Case {
    const char* file;
    const char* headers;
    const char* warning;
  };
  const Case kCases[] = {
      {"public-name.qf", "Received: from ws12.int.acme.lan by b\r\n",
       "warning: received still holds the internal name mx1.int.acme.lan: the public name of "
       "the pair ws12.int.acme.lan:mx1.int.acme.lan puts it in, after the rule for it had its "
       "turn\n"},
      {"folded.qf", "To: a@mx1.int.\r\n acme.lan\r\n",
       "warning: to still holds the internal name mx1.int.acme.lan: it is split over two lines, "
       "where the pair mx1.int.acme.lan:mail.acme.com does not match it\n"},
      {"server-header.qf", "X-Tessmark-Spam: no\r\n",
       "warning: the server's own header x-tessmark-spam goes out: no strip_headers entry is a "
       "prefix of its name\n"},
      {"in-reply-to.qf", "In-Reply-To: <vexio-1@a>\r\n",
       "warning: in-reply-to still holds the server's Message-ID prefix \"<vexio-\": the prefix "
       "is replaced in the Message-ID header only\n"},
      {"token.qf", "X-Original-Received: by c (Tessmark v1)\r\n",
       "warning: x-original-received still holds the server's product token \"(Tessmark v1)\": "
       "the product token is replaced in Received headers only\n"},
      {"x-mailer.qf", "X-Mailer: Tessmark PRO\r\n",
       "warning: x-mailer still holds a value that names the server, \"X-Mailer: Tessmark "
       "relay\": xmailer_replacement puts it in\n"},
  };
  std::vector<std::string> args = {"--full", config.string()};
  for (const Case& c : kCases) {
    write_file(dir_ / c.file, std::string(c.headers) + "Subject: x\r\n\r\nbody\r\n");
    args.push_back((dir_ / c.file).string());
  }
  const PreviewRun run = preview(args);
  EXPECT_EQ(run.status, "exited 1") << run.err;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string shown = section(run.out, (dir_ / c.file).string());
    EXPECT_TRUE(contains(shown, c.warning)) << shown;
    EXPECT_EQ(occurrences(shown, "warning: "), 1u) << shown;
  }

  // A configuration of defaults strips no header of the server's: the
  // preview says they go out. Two messages hold the same one: one group.
  const fs::path defaults = dir_ / "defaults.cfg";
  write_file(defaults, "");
  write_file(dir_ / "second.qf", "X-Tessmark-Spam: yes\r\n\r\nbody\r\n");
  const PreviewRun summary = preview({"--summary", defaults.string(),
                                      (dir_ / "server-header.qf").string(),
                                      (dir_ / "second.qf").string()});
  EXPECT_EQ(summary.status, "exited 1") << summary.err;
  EXPECT_TRUE(contains(summary.out,
                       "  2 messages: left in the delivered headers: the server's own header "
                       "x-tessmark-spam\n"))
      << summary.out;
}

TEST_F(PreviewBlackBox, ManyMessagesAreSummedUpByKindOfWarning) {
  // 25 messages, more than the report shows one by one: every fifth comes
  // through a relay of its own that the map forgot (one pair meeting many
  // host names: one kind), three have no blank line before the body (each
  // quoting its own line), two are not UTF-8.
  const fs::path many = dir_ / "many";
  for (int i = 0; i < 25; ++i) {
    const std::string relay =
        i % 5 == 0 ? "relay" + std::to_string(i) + ".corp.internal" : "mx1.corp.internal";
    std::string text = "Received: from c.example.net by " + relay +
                       " (Tessmark PRO v24.5.2)\r\nFrom: <a@corp.internal>\r\n";
    if (i % 8 == 1) {
      text += "hello " + std::to_string(i) + "\r\n";
    } else if (i >= 23) {
      text += "Subject: caf\xe9\r\n\r\nbody\r\n";
    } else {
      text += "\r\nbody\r\n";
    }
    char name[16];
    std::snprintf(name, sizeof name, "m%02d.qf", i);
    write_file(many / name, text);
  }
  const std::string m = many.string() + "/m";
  const std::string summary =
      "Total: 25 messages, 23 changed, 0 unchanged, 2 not processed; 46 headers changed "
      "(0 removed, 46 rewritten); 8 warnings\n"
      "Warnings, by the number of messages they concern:\n"
      "  5 messages: hostname_map pair \"corp.internal:example.com\" matched only part of a "
      "longer host name\n"
      "    such as relay0.corp.internal, relay5.corp.internal, relay10.corp.internal, ...\n"
      "    e.g. " + m + "00.qf, " + m + "05.qf, " + m + "10.qf, ...\n"
      "  3 messages: no blank line before the body? these lines will be rewritten as headers\n"
      "    e.g. " + m + "01.qf, " + m + "09.qf, " + m + "17.qf\n"
      "Not processed, by the number of messages:\n"
      "  2 messages: the header block is not UTF-8 text, so the helper skips it\n"
      "    e.g. " + m + "23.qf, " + m + "24.qf\n"
      "Rules, by the number of messages they changed:\n"
      "  23 messages: the Received brand\n"
      "  23 messages: hostname_map pair \"corp.internal:example.com\"\n"
      "  18 messages: hostname_map pair \"mx1.corp.internal:mail.example.com\"\n"
      "Rules that fired in no message:\n"
      "  strip_headers entry \"x-tessmark-\"\n"
      "  strip_headers entry \"x-originating-ip\"\n"
      "  the Message-ID prefix\n"
      "  the X-Mailer rule\n";

  const PreviewRun automatic = preview({sample_config().string(), many.string()});
  EXPECT_EQ(automatic.status, "exited 1");
  EXPECT_EQ(automatic.out,
            "note: 25 messages, so only the summary is shown; --full shows each message\n\n" +
                summary);

  const PreviewRun full = preview({"--full", sample_config().string(), many.string()});
  EXPECT_TRUE(contains(full.out, "warning: no blank line before the body? these lines will be "
                                 "rewritten as headers: line 3; line 3 reads \"hello 9\"\n"))
      << full.out;
  EXPECT_TRUE(contains(full.out, "\n" + m + "24.qf: not processed: "));
  EXPECT_FALSE(contains(full.out, "only the summary")) << full.out;

  // Asked for, the summary comes however few the messages, without the note.
  const PreviewRun one = preview({"--summary", sample_config().string(), m + "05.qf"});
  EXPECT_EQ(one.out.substr(0, one.out.find("Rules that fired in no message")),
            "Total: 1 message, 1 changed, 0 unchanged, 0 not processed; 2 headers changed "
            "(0 removed, 2 rewritten); 1 warning\n"
            "Warnings, by the number of messages they concern:\n"
            "  1 message: hostname_map pair \"corp.internal:example.com\" matched only part of "
            "a longer host name\n"
            "    such as relay5.corp.internal\n"
            "    in " + m + "05.qf\n"
            "Rules, by the number of messages they changed:\n"
            "  1 message: the Received brand\n"
            "  1 message: hostname_map pair \"corp.internal:example.com\"\n");
}

TEST_F(PreviewBlackBox, RulesThatFiredInNoMessageAreListedOnce) {
  const fs::path config = dir_ / "extra.cfg";
  const std::string sample = read_file(sample_config());
  const std::string strip = "\nstrip_headers=x-tessmark-, x-originating-ip\n";
  const std::string map =
      "\nhostname_map=mx1.corp.internal:mail.example.com, corp.internal:example.com\n";
  ASSERT_TRUE(contains(sample, strip) && contains(sample, map));
  write_file(config,
             replace_all(replace_all(sample, strip, "\nstrip_headers=x-tessmark-, x-nothing-\n"),
                         map,
                         "\nhostname_map=mx1.corp.internal:mail.example.com, "
                         "corp.internal:example.com, gw.internal:gw.example.com\n"));
  const PreviewRun run = preview({config.string(), queue().string()});
  EXPECT_EQ(run.status, "exited 1");
  EXPECT_TRUE(run.out.ends_with(
      "\nRules that fired in no message:\n"
      "  strip_headers entry \"x-nothing-\"\n"
      "  hostname_map pair \"gw.internal:gw.example.com\"\n"
      "Total: 4 messages, 3 changed, 1 unchanged, 0 not processed;"
      " 12 headers changed (3 removed, 9 rewritten); 4 warnings\n"))
      << run.out;
  EXPECT_EQ(occurrences(run.out, "x-nothing-"), 1u);
  EXPECT_EQ(occurrences(run.out, "gw.internal"), 1u);

  // Of a single message, what only the others fire is listed too.
  const PreviewRun one = preview({config.string(), (queue() / "msg0004.qf").string()});
  EXPECT_TRUE(contains(one.out, "  the Received brand\n  the Message-ID prefix\n")) << one.out;
}

// --full over more messages than the summary's limit: each message's
// report in name order, each once, then the totals that count them all.
TEST_F(PreviewBlackBox, FullReportGoesThroughEveryMessageInOrder) {
  const fs::path folder = dir_ / "many";
  fs::create_directory(folder);
  std::size_t changed = 0, unchanged = 0, failed = 0;
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%02d.qf", 29 - i);  // written in reverse order
    names.emplace_back(name);
    switch (i % 3) {
      case 0: write_file(folder / name, "From: <a@corp.internal>\r\n\r\nbody\r\n"); ++changed; break;
      case 1: write_file(folder / name, "Subject: hi\r\n\r\nbody\r\n"); ++unchanged; break;
      case 2: write_file(folder / name, ""); ++failed; break;
    }
  }
  std::sort(names.begin(), names.end());
  const PreviewRun run = preview({"--full", sample_config().string(), folder.string()});
  EXPECT_EQ(run.status, "exited 1") << run.err;
  const std::string out = "\n" + run.out;
  std::size_t at = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string line = "\n" + (folder / name).string() + ": ";
    EXPECT_EQ(occurrences(out, line), 1u);
    const std::size_t found = out.find(line);
    ASSERT_NE(found, std::string::npos) << run.out;
    EXPECT_GE(found, at);
    at = found + 1;
  }
  const std::string totals = "Total: 30 messages, " + std::to_string(changed) + " changed, " +
                             std::to_string(unchanged) + " unchanged, " + std::to_string(failed) +
                             " not processed; " + std::to_string(changed) +
                             " headers changed (0 removed, " + std::to_string(changed) +
                             " rewritten); 0 warnings\n";
  EXPECT_TRUE(run.out.ends_with(totals)) << run.out.substr(run.out.size() > 400 ? run.out.size() - 400 : 0);
  EXPECT_GT(out.rfind(totals), at);
}

// --json: the same run as one object of the documented shape, for the
// full form and the summary, with the totals of the text report, and text
// from the messages as JSON strings (a name that is not UTF-8 included).
TEST_F(PreviewBlackBox, JsonReportHasTheDocumentedShape) {
  fs::copy_file(queue() / "msg0004.qf", queue() / "odd\x1b\xff.qf");
  const PreviewRun text = preview({sample_config().string(), queue().string()});
  const PreviewRun full = preview({"--json", sample_config().string(), queue().string()});
  const PreviewRun summary =
      preview({"--json", "--summary", sample_config().string(), queue().string()});
  EXPECT_EQ(full.status, text.status);
  EXPECT_EQ(summary.status, text.status);
  const std::string kStart = "{\"schema\":\"quillon-filter-preview\",\"schema_version\":1,";
  EXPECT_TRUE(full.out.starts_with(kStart + "\"form\":\"full\",")) << full.out;
  EXPECT_TRUE(summary.out.starts_with(kStart + "\"form\":\"summary\",")) << summary.out;
  // Text: "Total: 5 messages, 3 changed, 2 unchanged, 0 not processed; 13 headers ..."
  EXPECT_TRUE(contains(text.out, "Total: 5 messages, 3 changed, 2 unchanged, 0 not processed; "
                                 "13 headers changed (4 removed, 9 rewritten); 4 warnings\n"))
      << text.out;
  const std::string totals =
      "\"totals\":{\"messages\":5,\"changed\":3,\"unchanged\":2,\"not_processed\":0,"
      "\"headers_changed\":13,\"removed\":4,\"rewritten\":9,\"warnings\":4}";
  for (const PreviewRun* run : {&full, &summary}) {
    EXPECT_TRUE(contains(run->out, totals)) << run->out;
    EXPECT_TRUE(run->out.ends_with("\"internal_error\":null}\n")) << run->out;
    EXPECT_TRUE(contains(run->out, "\"warning_kinds\":[{\"kind\":\"hostname_map pair "
                                   "\\\"corp.internal:example.com\\\" matched only part of a "
                                   "longer host name\",\"messages\":2,"))
        << run->out;
    EXPECT_TRUE(contains(run->out, "{\"rule\":\"the Received brand\",\"messages\":3}"));
    EXPECT_EQ(occurrences(run->out, "\n"), 1u);  // one line
    EXPECT_EQ(qf::test::json_error(run->out), "");
  }
  EXPECT_TRUE(contains(summary.out, "\"messages\":[],\"totals\"")) << summary.out;
  EXPECT_TRUE(contains(full.out, "\"messages\":[{\"name\":\"" + queue().string() +
                                     "/msg0001.qf\",\"status\":\"changed\","))
      << full.out;
  EXPECT_TRUE(contains(full.out, "{\"mark\":\"-\",\"text\":\"X-Tessmark-Queue-ID: "
                                 "20261220091403.1234\"}"))
      << full.out;
  EXPECT_TRUE(contains(full.out, "{\"name\":\"" + queue().string() +
                                     "/odd\\u001b\\ufffd.qf\",\"status\":\"unchanged\","))
      << full.out;
}

// Control characters in file names and header text reach the report
// escaped, never raw: C0 controls, C1 controls (raw bytes and U+0080 to
// U+009F) and the direction controls.
TEST_F(PreviewBlackBox, ControlCharactersAreShownEscaped) {
  const fs::path config = dir_ / "strip.cfg";
  write_file(config, "strip_headers=x-note\n");
  const fs::path folder = dir_ / "controls";
  fs::create_directory(folder);
  struct Case {
    const char* name;       // of the message file
    std::string header;     // the X-Note value, removed and so shown in the diff
    const char* shown_name;
    const char* shown_header;
  };
  const Case kCases[] = {
      {"a-esc.qf", "title \x1b]0;pwned\x07 end", "a-esc.qf", "title \\x1b]0;pwned\\x07 end"},
      {"b-cr.qf", "over\rwritten", "b-cr.qf", "over\\x0dwritten"},
      {"c-\x9b" "2J.qf", "plain", "c-\\x9b2J.qf", "plain"},
      {"d-bel\x07.qf", "csi \xc2\x9b" "2J osc \xc2\x9d" "0;x", "d-bel\\x07.qf",
       "csi \\x9b2J osc \\x9d0;x"},
      {"e-rtl.qf", "abc \xe2\x80\xae" "fdp.exe", "e-rtl.qf", "abc \\u202efdp.exe"},
  };
  for (const Case& c : kCases) {
    write_file(folder / c.name, "X-Note: " + c.header + "\r\nSubject: hi\r\n\r\nbody\r\n");
  }
  const PreviewRun run = preview({"--full", config.string(), folder.string()});
  EXPECT_EQ(run.status, "exited 1") << run.err;  // the configuration is not the helper's
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shown_name);
    const std::string name = (folder / c.shown_name).string();
    EXPECT_TRUE(contains(run.out, "--- " + name + " (before)\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "\n-X-Note: " + std::string(c.shown_header) + "\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "\n" + name + ": 1 header changed")) << run.out;
  }
  // Every text here is ASCII once escaped: not one byte that a terminal
  // acts on is left in any part of the output.
  const std::string all = run.out + run.err;
  const auto raw = std::find_if(all.begin(), all.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\n' && c != '\t') || byte >= 0x7f;
  });
  EXPECT_EQ(raw, all.end()) << "raw byte at " << (raw - all.begin()) << " in " << all;
}

// A queue folder an attacker may write, as root would preview it: links to
// a root-only secret and to /dev/zero planted by another user, a FIFO, a
// file over max_message_size, a folder. Nothing of what the helper refuses
// is shown, each refusal is given in the helper's own words, and those
// words are the ones the real helper logs for the same entries. Run as
// another user, the links are the runner's own, which the helper follows:
// then the secret is left out and /dev/zero is refused as a device.
TEST(PreviewHostileFolder, ShowsNothingTheHelperRefusesAndAgreesWithIt) {
  qf::test::Sandbox box(kHelper, kSamples);
  box.write_config("strip_headers=x-tessmark-\nmax_message_size=4096\nlog_level=3\n");
  const fs::path queue = box.path("queue");
  const fs::path vault = box.path("vault");
  fs::create_directory(queue);
  fs::permissions(queue, fs::perms::all);  // 0777, no sticky bit
  fs::create_directory(vault);
  fs::permissions(vault, fs::perms::owner_all);
  const std::string kSecret = "root-password=hunter2";
  write_file(vault / "secret", "X-Tessmark-Note: " + kSecret + "\r\n\r\nbody\r\n");
  fs::permissions(vault / "secret", fs::perms::owner_read | fs::perms::owner_write);

  const bool root = qf::test::running_as_root();
  auto plant_link = [&](const fs::path& target, const std::string& name) {
    if (root) {
      ASSERT_EQ(qf::test::make_link_as(qf::test::kNobody, target, (queue / name).string()), "");
    } else {
      fs::create_symlink(target, queue / name);
    }
  };
  if (root) plant_link(vault / "secret", "a-secret.qf");
  ASSERT_EQ(::mkfifo((queue / "b-fifo.qf").c_str(), 0666), 0);
  plant_link("/dev/zero", "c-zero.qf");
  write_file(queue / "d-big.qf", "X-Tessmark-Note: big-" + kSecret + "\r\n\r\n" +
                                     std::string(5000, 'x'));
  write_file(queue / "e-good.qf", "X-Tessmark-Queue-ID: 1\r\nSubject: hi\r\n\r\nbody\r\n");
  fs::create_directory(queue / "f-folder");
  write_file(queue / "f-folder/inside.qf", kSecret);

  const PreviewRun run = run_preview({"--full", "--helper", box.binary().string(),
                                      box.config_path().string(), queue.string()},
                                     box.path(""));
  EXPECT_EQ(run.status, "exited 1") << run.err;
  EXPECT_FALSE(contains(run.out + run.err, "hunter2")) << run.out;
  EXPECT_FALSE(contains(run.out, "inside.qf")) << run.out;  // folders are not entered
  EXPECT_TRUE(contains(run.out, (queue / "e-good.qf").string() + ": 1 header changed")) << run.out;

  // What the preview says of each refused entry, against the helper's log
  // for a FILE command of it.
  std::vector<std::string> names = {"b-fifo.qf", "c-zero.qf", "d-big.qf"};
  if (root) names.insert(names.begin(), "a-secret.qf");
  qf::test::Helper helper;
  ASSERT_EQ(helper.start(box.binary(), box.dir(), {}), "");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string token = std::to_string(i + 1);
    helper.send(token + " FILE " + (queue / names[i]).string() + "\n");
    EXPECT_EQ(helper.read_line(qf::test::answer_timeout()), token + " OK\r\n");
  }
  helper.send("99 QUIT\n");
  EXPECT_EQ(helper.read_line(qf::test::answer_timeout()), "99 OK\r\n");
  EXPECT_EQ(helper.wait_exit(qf::test::exit_timeout()), "exited 0");
  std::vector<std::string> logged;
  for (const qf::test::LogRecord& record : qf::test::read_log(read_file(box.log_path()))) {
    if (record.message.starts_with("Failed to read queue file ")) logged.push_back(record.message);
  }
  ASSERT_EQ(logged.size(), names.size()) << read_file(box.log_path());
  const std::vector<std::string> reasons = {
      "symbolic link owned by another user (uid 65534), not followed", "not a regular file (a FIFO)",
      root ? "symbolic link owned by another user (uid 65534), not followed"
           : "not a regular file (a character device)",
      "bytes is over the limit of 4096 bytes"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string path = (queue / names[i]).string();
    EXPECT_TRUE(contains(run.out, path + ": not processed: " + logged[i] + "\n")) << run.out;
    EXPECT_TRUE(contains(logged[i], reasons[i + (root ? 0 : 1)])) << logged[i];
  }
  EXPECT_FALSE(contains(read_file(box.log_path()), "hunter2"));
}

// The configuration of the samples is the installed one, word for word,
// with other values for the settings the samples are tried with.
TEST(SampleConfiguration, IsTheInstalledOneWithOtherValues) {
  const auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  };
  const std::vector<std::string> installed = lines_of(read_file(kDocs / "quillon-filter.cfg"));
  const std::vector<std::string> sample = lines_of(read_file(kSamples / "quillon-filter.cfg"));
  ASSERT_EQ(sample.size(), installed.size());
  std::size_t values = 0;
  for (std::size_t i = 0; i < installed.size(); ++i) {
    if (sample[i] == installed[i]) continue;
    SCOPED_TRACE("line " + std::to_string(i + 1));
    const std::size_t equals = installed[i].find('=');
    ASSERT_FALSE(installed[i].starts_with('#'));
    ASSERT_NE(equals, std::string::npos);
    EXPECT_TRUE(sample[i].starts_with(installed[i].substr(0, equals + 1))) << sample[i];
    ++values;
  }
  EXPECT_GT(values, 0u);  // the samples need rules that fire
}

}  // namespace
