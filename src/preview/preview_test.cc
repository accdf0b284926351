#include "src/preview/preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/preview/message_preview.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace qf::preview {
namespace {

namespace fs = std::filesystem;

// A folder with one message and an installed helper with its
// configuration, reached through a link in another folder, as /usr/bin
// and the mail server's helper folder have it.
class RunPreview : public ::testing::Test {
 protected:
  RunPreview() {
    test::write_file(dir_ / "real/quillon-filter", "#!/bin/sh\n");
    fs::permissions(dir_ / "real/quillon-filter", fs::perms::owner_all);
    fs::create_directory(dir_ / "linked");
    fs::create_symlink(dir_ / "real/quillon-filter", dir_ / "linked/quillon-filter");
    test::write_file(dir_ / "real/quillon-filter.cfg", "hostname_map=corp.internal:example.com\n");
    test::write_file(dir_ / "m.qf", "From: <a@corp.internal>\r\n\r\nbody");
    request_.config = dir_ / "real/quillon-filter.cfg";
    request_.inputs = {dir_ / "m.qf"};
    request_.helper = dir_ / "linked/quillon-filter";
    request_.program_dir = dir_ / "elsewhere";
  }

  test::TempDir dir_{"qf-run-preview"};
  PreviewRequest request_;
};

// The report of a run and every message handed out as it went.
struct CollectedRun {
  std::expected<PreviewReport, PreviewError> report;
  std::vector<MessageReport> messages;
};

CollectedRun run_collecting(PreviewRequest request) {
  std::vector<MessageReport> messages;
  request.on_message = [&messages](const MessageReport& message) { messages.push_back(message); };
  auto report = run_preview(request);
  return {std::move(report), std::move(messages)};
}

TEST_F(RunPreview, RecordsTheRealFolderOfTheHelper) {
  struct Case {
    const char* name;
    fs::path helper;  // named with --helper, or beside the program
    bool named;
  };
  const Case kCases[] = {
      {"named through a link", dir_ / "linked/quillon-filter", true},
      {"beside this program, through a link", dir_ / "linked/quillon-filter", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PreviewRequest request = request_;
    if (c.named) {
      request.helper = c.helper;
    } else {
      request.helper.reset();
      request.program_dir = c.helper.parent_path();
    }
    auto [report, messages] = run_collecting(request);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(report->helper_dir, fs::canonical(fs::path(dir_ / "real")));
    EXPECT_TRUE(report->run_failures.empty());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].status, MessageStatus::Changed);
    EXPECT_EQ(report->config_findings, std::vector<Finding>{});
    EXPECT_EQ(preview_exit_status(*report), ExitStatus::NothingToReport);
  }
}

TEST_F(RunPreview, AConfigurationTheHelperDoesNotReadIsAWarning) {
  // A copy elsewhere: the helper reads the one beside its real executable.
  test::write_file(dir_ / "copy.cfg", "hostname_map=corp.internal:example.com\n");
  request_.config = dir_ / "copy.cfg";
  auto [report, messages] = run_collecting(request_);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  const std::string real = fs::canonical(dir_ / "real").string();
  const Finding wanted{request_.config.string(), 0,
                       "the helper does not read this file: it reads " + real +
                           "/quillon-filter.cfg, the first of the places it looks that holds "
                           "one; shown below is what it would do with this file",
                       FindingKind::Warning};
  EXPECT_EQ(report->config_findings, std::vector<Finding>{wanted});
  // The messages are previewed with it all the same.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].status, MessageStatus::Changed);
  EXPECT_EQ(preview_exit_status(*report), ExitStatus::Warnings);

  // A line the helper reads otherwise than it seems is a warning too.
  test::write_file(dir_ / "real/quillon-filter.cfg", "modify_files=True\n");
  request_.config = dir_ / "real/quillon-filter.cfg";
  report = run_preview(request_);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  ASSERT_EQ(report->config_findings.size(), 1u);
  EXPECT_EQ(report->config_findings[0].line, 1u);
  EXPECT_EQ(preview_exit_status(*report), ExitStatus::Warnings);
}

TEST_F(RunPreview, NoHelperIsARunFailureButTheMessagesAreShown) {
  request_.helper = dir_ / "real";  // a folder, not an executable file
  auto [report, messages] = run_collecting(request_);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->helper_dir, std::nullopt);
  ASSERT_EQ(report->run_failures.size(), 1u);
  EXPECT_NE(report->run_failures[0].find("is not an executable file"), std::string::npos);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].status, MessageStatus::Changed);
  EXPECT_EQ(messages[0].rules,
            std::vector<std::string>{"  HOSTNAME: corp.internal -> example.com in from"});
  EXPECT_EQ(preview_exit_status(*report), ExitStatus::Warnings);
}

TEST_F(RunPreview, WarnsOfHeaderBlocksTheHelperCutsIntoLinesOtherwise) {
  test::write_file(request_.config,
                   "strip_headers=x-tessmark-\nhostname_map=corp.internal:example.com\n");
  const std::string kCrOnly = "line ends are CR only (no LF in the header block): ";
  const std::string kCrOnlySkipped =
      "the helper skips it with a warning, and the file stays as it is";
  const std::string kNoEnd = "the file has no line end at all: ";
  const std::string kLittle =
      "the header block is UTF-16 text (little-endian), not UTF-8: ";
  const std::string kUnread =
      "the helper reads it byte for byte and finds nothing a rule changes, so the file stays "
      "as it is";
  // UTF-16 text of the given bytes, low byte first; with `mark`, behind a
  // byte-order mark.
  auto utf16 = [](std::string_view text, bool big_endian, bool mark) {
    std::string out = mark ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (char c : text) {
      out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
  };
  const std::string letter = "From: <a@b.example>\r\nSubject: hi\r\n\r\nbody\r\n";
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> warnings;
  };
  const Case kCases[] = {
      // Skipped whatever the rules would have made of it.
      {"CR only, with a host name",
       "Received: by mx.corp.internal\rSubject: hi\r\rsee mx.corp.internal\r",
       {kCrOnly + kCrOnlySkipped}},
      {"CR only, with a header to strip",
       "X-Tessmark-Queue-ID: 1\rFrom: a@b\rSubject: hi\r\rDear Anna,\rtext\r",
       {kCrOnly + kCrOnlySkipped}},
      {"no line end, rewritten",
       "Subject: from corp.internal",
       {kNoEnd +
        "the helper takes it for one header without a body, and writes it back with a line "
        "end and a blank line after it"}},
      {"no line end, unchanged",
       "Subject: hi",
       {kNoEnd +
        "the helper takes it for one header without a body; no rule changes that header here, "
        "so the file stays as it is"}},
      // No word of lines without a colon: they are cut out of UTF-16.
      {"UTF-16 with a byte-order mark",
       utf16(letter, false, true),
       {kLittle + "the helper skips it as not UTF-8, and the file stays as it is"}},
      {"UTF-16 without one", utf16(letter, false, false), {kLittle + kUnread}},
      {"UTF-16, big-endian",
       utf16(letter, true, false),
       {"the header block is UTF-16 text (big-endian), not UTF-8: " + kUnread}},
      {"a NUL byte in a header",
       std::string("From: <a@corp.internal>\r\nX-Note: a\0b\r\n\r\nbody", 42),
       {"the header block holds NUL bytes: the helper reads it byte for byte and rewrites what "
        "the rules find, NUL bytes kept"}},
      // What the helper reads as a mail reader does.
      {"CR LF", letter, {}},
      {"LF", "Subject: hi\n\nbody\n", {}},
      {"one header cut at a blank line", "Subject: hi\r\n\r\n", {}},
      {"NUL bytes in the body only", std::string("Subject: hi\r\n\r\na\0b", 18), {}},
      {"an empty file", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir_ / "m.qf", c.content);
    auto [report, messages] = run_collecting(request_);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    ASSERT_EQ(messages.size(), 1u);
    std::vector<std::string> warnings;
    for (const Problem& warning : messages[0].warnings) warnings.push_back(warning.text);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// Each message is read only after the one before was handed out: what the
// first report's callback writes into the second file is what the second
// report shows. Nothing of the messages stays in the report of the run.
TEST_F(RunPreview, HandsOutEachMessageBeforeReadingTheNext) {
  test::write_file(dir_ / "q/1.qf", "Subject: hi\r\n\r\nbody");
  test::write_file(dir_ / "q/2.qf", "Subject: hi\r\n\r\nbody");
  request_.inputs = {dir_ / "q"};
  request_.form = ReportForm::Full;
  std::vector<MessageStatus> seen;
  request_.on_message = [&](const MessageReport& message) {
    if (seen.empty()) test::write_file(dir_ / "q/2.qf", "From: <a@corp.internal>\r\n\r\nbody");
    seen.push_back(message.status);
  };
  auto report = run_preview(request_);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(seen, (std::vector<MessageStatus>{MessageStatus::Unchanged, MessageStatus::Changed}));
  EXPECT_EQ(report->totals.messages, 2u);
  EXPECT_EQ(report->totals.changed, 1u);
  EXPECT_EQ(report->totals.unchanged, 1u);
}

// Files the helper refuses for the same cause are one kind of the
// summary, whatever their sizes; the reasons are its details.
TEST_F(RunPreview, RefusalsOfOneCauseAreOneKind) {
  test::write_file(request_.config, "max_message_size=10\n");
  test::write_file(dir_ / "q/a.qf", std::string(20, 'a'));
  test::write_file(dir_ / "q/b.qf", std::string(300, 'b'));
  request_.inputs = {dir_ / "q"};
  auto [report, messages] = run_collecting(request_);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].failure.text, "Failed to read queue file " + (dir_ / "q/b.qf") +
                                          ": file of 300 bytes is over the limit of 10 bytes");
  const std::vector<KindCount> kinds = report->failures.sorted();
  ASSERT_EQ(kinds.size(), 1u);
  EXPECT_EQ(kinds[0].kind,
            "the helper refuses this file: file of N bytes is over the limit of N bytes");
  EXPECT_EQ(kinds[0].messages, 2u);
  EXPECT_EQ(kinds[0].details,
            (std::vector<std::string>{"file of 20 bytes is over the limit of 10 bytes",
                                      "file of 300 bytes is over the limit of 10 bytes"}));
}

}  // namespace
}  // namespace qf::preview
