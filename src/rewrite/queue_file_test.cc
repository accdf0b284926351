/*
 * Checks queue file handling from its pure string steps up to whole files on disk. Tables of cases
 * cover path joining, the split into header block and body and the assembly of a new file; a
 * random test compares the split with a plain search. The fixture then runs handlers on files in a
 * temporary folder and compares three things: the result, the exact log lines of that call and the
 * bytes left on disk. Cases that limit memory or drop privileges run in a forked child, so the
 * limits do not stay with the test process, while the log lines are still read back by the parent.
 */
#include "src/rewrite/queue_file.h"
#include "src/rewrite/message.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/failing_allocation.h"
#include "testing/log_capture.h"
#include "testing/files.h"
#include "testing/forked.h"
#include "testing/header_records.h"
#include "testing/temp_dir.h"

namespace qf {
namespace {

using namespace std::string_literals;


// Uses lstat, so a symbolic link put in the file's place would be described itself and not its
// target. If the call fails the expectation records it and the caller goes on with a zeroed
// struct.
struct stat lstat_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}




// The join is plain text: nothing is looked up on disk, and an empty base adds no slash, so
// "q/1.qf" stays relative instead of turning into "/q/1.qf".
TEST(ResolveQueuePath, JoinsRelativePathsToTheBase) {
  struct Case {
    const char* path_text;
    const char* base_dir;
    const char* resolved;
  };
  const Case kCases[] = {
      {"/var/q/1.qf", "/srv/tsm", "/var/q/1.qf"},  // absolute: base ignored
      {"/var/q/1.qf", "", "/var/q/1.qf"},
      {"q/1.qf", "/srv/tsm", "/srv/tsm/q/1.qf"},
      {"q/1.qf", "/srv/tsm/", "/srv/tsm/q/1.qf"},  // no doubled slash
      {"x", "C:\\Tessmark Files", "C:\\Tessmark Files/x"},  // backslash is plain text
      {"", "/srv/tsm", "/srv/tsm/"},
      {"", "C:\\Tessmark Files", "C:\\Tessmark Files/"},
      {"q/1.qf", "", "q/1.qf"},
      {"./1.qf", "/srv/tsm", "/srv/tsm/./1.qf"},  // nothing normalised
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path_text) + " | " + c.base_dir);
    EXPECT_EQ(resolve_queue_path(c.path_text, c.base_dir), c.resolved);
  }
}

// CR LF CR LF is looked for in the whole content first, and LF LF counts only when there is none.
// So in "A: 1\r\n\nbody" the cut falls at the LF at index 5 and the CR before it stays in the
// block. Without any separator the whole content is the block, the body is empty and the line
// ending is CR LF.
TEST(SplitQueueFile, CutsAtTheFirstSeparator) {
  struct Case {
    const char* label;
    // A std::string and not a char pointer, so that the case with a NUL in its body, built with
    // the s suffix, keeps the bytes after it.
    std::string content;
    std::string header_block;
    std::string body;
    std::string block_line_ending;
  };
  const Case kCases[] = {
      {"CR LF file", "A: 1\r\nB: 2\r\n\r\nbody\r\n\r\nmore", "A: 1\r\nB: 2", "body\r\n\r\nmore",
       "\r\n"},
      {"LF file", "A: 1\nB: 2\n\nbody\n\nmore", "A: 1\nB: 2", "body\n\nmore", "\n"},
      {"no separator", "A: 1\r\nB: 2\r\n", "A: 1\r\nB: 2\r\n", "", "\r\n"},
      {"later CR LF CR LF beats earlier LF LF", "A: 1\n\nB: 2\r\n\r\nbody", "A: 1\n\nB: 2", "body",
       "\r\n"},
      {"CR LF line before LF", "A: 1\r\n\nbody", "A: 1\r", "body", "\n"},
      {"empty file", "", "", "", "\r\n"},
      {"starts with CR LF CR LF", "\r\n\r\nA: 1\r\n", "", "A: 1\r\n", "\r\n"},
      {"invalid UTF-8 and NUL in body", "A: 1\r\n\r\n\xff\xfe\0\x80"s, "A: 1", "\xff\xfe\0\x80"s,
       "\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const QueueFileParts parts = split_queue_file(c.content);
    EXPECT_EQ(parts.header_block, c.header_block);
    EXPECT_EQ(parts.body, c.body);
    EXPECT_EQ(parts.block_line_ending, c.block_line_ending);
  }
}

// Texts of few bytes, mostly line ends, up to a few hundred long, so that
// separators of both kinds fall on every side of the 64 bytes the search
// looks at in one go: the cut is where the plain search of each separator
// puts it, and the block is said to be ASCII exactly when it is.
TEST(SplitQueueFile, CutsWhereThePlainSearchFindsTheSeparator) {
  // The fixed seed gives the same texts on each run with the same standard library, so a failing
  // round can be repeated.
  std::mt19937 random(31);
  // CR and LF are listed twice each, so four of the seven equally likely bytes are line ends and
  // separators turn up often. The last byte is the one beyond ASCII.
  constexpr std::string_view kBytes = "\r\n\r\nab\xC3";
  for (int round = 0; round < 3000; ++round) {
    // The length may be 0, so the empty text is covered too. The spaces are placeholders that the
    // next loop overwrites.
    std::string content(std::uniform_int_distribution<std::size_t>(0, 300)(random), ' ');
    for (char& c : content) {
      c = kBytes[std::uniform_int_distribution<std::size_t>(0, kBytes.size() - 1)(random)];
    }
    // Half of them mostly long runs without a separator, which only a
    // plain byte ends; a third of those with no byte beyond ASCII but one.
    if (round % 2 == 0) {
      // Afterwards a line end can stand only at an index divisible by 7, so no two are adjacent:
      // these rounds hold no separator, and the whole text must come back as the header block.
      for (std::size_t i = 0; i < content.size(); ++i) {
        if (i % 7 != 0 && content[i] != 'a') content[i] = 'b';
        // Clears the non-ASCII bytes left at indexes divisible by 7; together with the even round
        // this applies to every sixth round.
        if (round % 3 == 0 && content[i] == '\xC3') content[i] = 'a';
      }
      // Puts back exactly one such byte at a random place, so a scan that skips even one position
      // would wrongly call the block ASCII. Empty texts are left out because size() - 1 would wrap
      // around to a huge upper bound.
      if (round % 3 == 0 && !content.empty()) {
        content[std::uniform_int_distribution<std::size_t>(0, content.size() - 1)(random)] = '\xC3';
      }
    }
    const std::string_view text = content;
    // The reference answer, in the order of preference the split must follow: the four-byte
    // separator anywhere in the text wins over an earlier two-byte one.
    std::size_t cut = text.find("\r\n\r\n");
    std::size_t separator = 4;
    if (cut == std::string_view::npos) {
      cut = text.find("\n\n");
      separator = 2;
    }
    const QueueFileParts parts = split_queue_file(text);
    // Stands before the early continue so that it also covers texts without a separator. Only the
    // block counts: a non-ASCII byte in the body must not clear the flag, and an empty block is
    // ASCII.
    EXPECT_EQ(parts.ascii_block,
              std::ranges::none_of(parts.header_block, [](char c) { return c & 0x80; }))
        << testing::PrintToString(content);
    // With neither separator found, `separator` is 2 but means nothing, so the checks that use it
    // are skipped.
    if (cut == std::string_view::npos) {
      EXPECT_EQ(parts.header_block, text);
      EXPECT_EQ(parts.body, "");
      continue;
    }
    EXPECT_EQ(parts.header_block, text.substr(0, cut)) << testing::PrintToString(content);
    EXPECT_EQ(parts.body, text.substr(cut + separator)) << testing::PrintToString(content);
    EXPECT_EQ(parts.block_line_ending, separator == 4 ? "\r\n" : "\n");
  }
}

// These three helpers make the records the assembly table needs: a header written as its raw text,
// one written as its replacement, and one left out.
HeaderRecord kept(std::string raw) { return test::owned_header_record("", std::move(raw)); }
// The replacement is set even when it is empty, which differs from having none: an empty one is
// written as an empty line, where a kept record would show its raw text.
HeaderRecord replaced(std::string raw, std::string replacement) {
  HeaderRecord record = test::owned_header_record("", std::move(raw));
  record.replacement = std::move(replacement);
  return record;
}
// The raw text stays in the record; the flag alone makes the assembly drop the header together
// with its CR LF.
HeaderRecord removed(std::string raw) {
  HeaderRecord record = test::owned_header_record("", std::move(raw));
  record.removed = true;
  return record;
}

// The layout of a file written back, as the tests' own assembly makes it.
TEST(AssembleQueueFile, WritesHeadersWithCrLfThenLineEndingThenBody) {
  // Each written header ends with CR LF whatever the source file used, and `block_line_ending`
  // follows once as the blank line. An LF file with "D: 4" as its last header therefore gives "D:
  // 4\r\n\nbody", and a file with no header left starts with the blank line itself.
  struct Case {
    const char* label;
    std::vector<HeaderRecord> records;
    std::string block_line_ending;
    std::string body;
    std::string assembled;
  };
  const Case kCases[] = {
      {"LF file gets CR LF after headers, LF once",
       {kept("A: 1"), replaced("B: 2", "B: two"), removed("C: 3"), kept("D: 4")},
       "\n",
       "body\nmore\n",
       "A: 1\r\nB: two\r\nD: 4\r\n\nbody\nmore\n"},
      {"folded header kept as raw",
       {kept("S: a\r\n b\r\n\tc"), kept("T: x")},
       "\r\n",
       "body",
       "S: a\r\n b\r\n\tc\r\nT: x\r\n\r\nbody"},
      {"replacement may be empty or longer",
       {replaced("A: 1", ""), replaced("B: 2", "B: 2222222222")},
       "\r\n",
       "",
       "\r\nB: 2222222222\r\n\r\n"},
      {"empty record is an empty line", {kept("A: 1"), kept("")}, "\r\n", "b", "A: 1\r\n\r\n\r\nb"},
      {"all removed", {removed("A: 1"), removed("B: 2")}, "\n", "body", "\nbody"},
      {"no records", {}, "\r\n", "body", "\r\nbody"},
      {"body bytes untouched", {kept("A: 1")}, "\r\n", "\xff\0\r\n\n"s, "A: 1\r\n\r\n\xff\0\r\n\n"s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // The header block is passed empty on purpose: the headers in the expected text can then only
    // have come from the records.
    const QueueFileParts parts{"", c.body, c.block_line_ending};
    EXPECT_EQ(test::assemble_queue_file(c.records, parts), c.assembled);
  }
}

// Each test captures the process log at the DEBUG threshold and reads back
// the lines of its own calls.
class ProcessQueueFileTest : public testing::Test {
 protected:
  // Defaults that let both kinds of rule fire and the file be written; a test changes `settings_`
  // before it calls process(). The new host name is 3 bytes longer than the old one, and "x-drop"
  // also takes headers that merely begin with it, such as X-Drop-Me.
  void SetUp() override {
    settings_.tsm_base_dir = dir_.path();
    settings_.modify_files = true;
    settings_.hostname_map = {{"mx.internal", "mx.example.com"}};
    settings_.strip_headers = {"x-drop"};
  }

  // Runs a handler with settings_ on `name` and returns the log lines it
  // wrote.
  std::vector<std::string> process(std::string_view name) {
    // The capture keeps growing over a test, so the count taken here marks where this call's lines
    // begin.
    const std::size_t before = log_.lines().size();
    // A new handler for each call picks up the current settings and starts with an empty spare
    // buffer, so nothing passes from one case to the next. Reuse of the buffer has its own test
    // below.
    auto processed = QueueFileHandler(settings_).process(name);
    EXPECT_TRUE(processed.has_value()) << processed.error().message;
    // After an internal error this falls back to an empty result, so the checks that follow do not
    // read the previous call's ending.
    last_ = processed.value_or(QueueFileResult{});
    return lines_since(before);
  }

  // `before` must be a line count taken earlier from the same capture, since the erase relies on
  // at least that many lines being there.
  std::vector<std::string> lines_since(std::size_t before) const {
    std::vector<std::string> lines = log_.lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    return lines;
  }

  // `lines` with each "@" standing for the path of `name` in dir_.
  std::vector<std::string> expect_lines(std::string_view name,
                                        std::vector<std::string> lines) const {
    const std::string path = dir_ / name;
    for (std::string& line : lines) {
      // Each search starts again at the front of the line, so the path itself must contain no "@",
      // or the loop would not end.
      for (std::size_t at; (at = line.find('@')) != std::string::npos;) line.replace(at, 1, path);
    }
    return lines;
  }

  test::ScopedLogCapture log_{4};
  test::TempDir dir_;
  RewriteSettings settings_;
  QueueFileResult last_;  // what the last process() returned
};

// Each ending is checked by result, log and file. Several contents hold mx.internal where it must
// have no effect: in a block that is not valid UTF-8, in a body, or after an empty block. The
// indexes in the warnings are byte offsets: in "X-Abc: \xe2\x82" the unfinished sequence starts at
// 7.
TEST_F(ProcessQueueFileTest, EndingsThatLeaveTheFileAlone) {
  struct Case {
    const char* label;
    // An empty string is not the same as nullopt: the file then exists, the read succeeds and the
    // ending is the outcome NoHeaders instead of a read failure.
    std::optional<std::string> content;  // nullopt: no file at all
    bool modify_files;
    std::vector<std::string> log;
    std::optional<FileFailure> failure;
    std::optional<MessageOutcome> outcome;
    std::size_t count = 0;
  };
  const Case kCases[] = {
      {"missing file",
       std::nullopt,
       true,
       {"INFO Processing: @",
        "ERROR Failed to read queue file @: No such file or directory (os error 2)"},
       FileFailure::Read,
       std::nullopt},
      {"invalid byte",
       "X-A: \xff mx.internal\r\n\r\nbody",
       true,
       {"INFO Processing: @",
        "WARN Header block is not valid UTF-8, skipping: invalid utf-8 sequence of 1 bytes "
        "from index 5"},
       std::nullopt,
       MessageOutcome::NotUtf8},
      {"block ends inside a sequence",
       "X-Abc: \xe2\x82\r\n\r\nReceived: mx.internal\r\n",
       true,
       {"INFO Processing: @",
        "WARN Header block is not valid UTF-8, skipping: incomplete utf-8 byte sequence from "
        "index 7"},
       std::nullopt,
       MessageOutcome::NotUtf8},
      {"empty file",
       "",
       true,
       {"INFO Processing: @", "WARN No headers found in @"},
       std::nullopt,
       MessageOutcome::NoHeaders},
      {"empty block",
       "\r\n\r\nReceived: from mx.internal\r\n",
       true,
       {"INFO Processing: @", "WARN No headers found in @"},
       std::nullopt,
       MessageOutcome::NoHeaders},
      {"no rule fired",
       "Subject: mx.elsewhere\nX-Keep: 1\n\nmx.internal in the body\n",
       true,
       {"INFO Processing: @", "INFO No changes needed"},
       std::nullopt,
       MessageOutcome::NoChange},
      {"dry run",
       "Received: from mx.internal\r\nX-Drop-Me: 1\r\n\r\nbody",
       false,
       {"INFO Processing: @", "DEBUG   HOSTNAME: mx.internal -> mx.example.com in received",
        "DEBUG   STRIP: x-drop-me", "INFO 2 header modification(s) applied",
        "INFO modify_files=false \u2014 dry run, file not modified"},
       std::nullopt,
       MessageOutcome::DryRun,
       2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string name = "msg.qf";
    const std::string path = dir_ / name;
    // The cases share one name, so the previous file must go first; removing a path that does not
    // exist is no error.
    std::filesystem::remove(path);
    settings_.modify_files = c.modify_files;
    // An old modification time, so that any rewrite would show.
    const timespec kOld[2] = {{978307200, 0}, {978307200, 0}};
    if (c.content) {
      ASSERT_TRUE(test::write_file(path, *c.content));
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), kOld, 0), 0);
    }

    EXPECT_EQ(process(name), expect_lines(name, c.log));
    EXPECT_EQ(last_.failure, c.failure);
    EXPECT_EQ(last_.outcome, c.outcome);
    EXPECT_EQ(last_.modification_count, c.count);

    if (c.content) {
      // Same bytes and the old modification time together show that the file was not written again
      // with equal content, and the folder listing would show any extra file left beside it.
      EXPECT_TRUE(test::read_file(path) == *c.content);
      EXPECT_EQ(lstat_of(path).st_mtim.tv_sec, kOld[1].tv_sec);
      EXPECT_EQ(test::folder_entries(dir_.path()), std::vector<std::string>{name});
    } else {
      // A failed read must not create the file it was looking for.
      EXPECT_TRUE(test::folder_entries(dir_.path()).empty());
    }
  }
}

// A new content over max_message_size is never written: the file keeps
// its bytes, and the log says why, as a failed write-back.
TEST_F(ProcessQueueFileTest, RewriteOverTheSizeLimitLeavesTheFileAlone) {
  const std::string content = "Received: from mx.internal\r\n\r\nbody";
  const std::string path = dir_ / "msg.qf";
  ASSERT_TRUE(test::write_file(path, content));
  // The content is 34 bytes, so with a limit of 36 the read still accepts it, while the new
  // content of 37 bytes is over.
  settings_.max_message_size = content.size() + 2;  // the rewrite adds 3 bytes
  EXPECT_EQ(process("msg.qf"),
            expect_lines("msg.qf", {"INFO Processing: @",
                                    "ERROR Failed to write queue file @: the rewritten file would "
                                    "be over the limit of 36 bytes"}));
  // The log line reads like a failed write, but the ending is an outcome of the core:
  // process_steps tries the replacement only for Changed, so the write step is not reached.
  EXPECT_EQ(last_.outcome, MessageOutcome::TooLarge);
  EXPECT_EQ(last_.modification_count, 0u);
  EXPECT_TRUE(test::read_file(path) == content);
  EXPECT_EQ(test::folder_entries(dir_.path()), std::vector<std::string>{"msg.qf"});
}

// The rule lines of a message of many batches are written as the rules
// make them, in block order, all before the summary.
TEST_F(ProcessQueueFileTest, RuleLinesOfALongMessageComeInOrder) {
  // Builds the content and its expected log side by side. The comparison is on the whole list, so
  // a missing, doubled or swapped line fails. The Subject header matches no rule and must be all
  // that is left of the block.
  std::string content;
  std::vector<std::string> log = {"INFO Processing: @"};
  for (int i = 0; i < 1200; ++i) {
    content += "X-Drop-" + std::to_string(i) + ": 1\r\n";
    log.push_back("DEBUG   STRIP: x-drop-" + std::to_string(i));
  }
  content += "Subject: s\r\n\r\nbody";
  log.push_back("INFO 1200 header modification(s) applied");
  log.push_back("INFO File rewritten successfully: @");
  const std::string path = dir_ / "msg.qf";
  ASSERT_TRUE(test::write_file(path, content));
  EXPECT_EQ(process("msg.qf"), expect_lines("msg.qf", log));
  EXPECT_TRUE(test::read_file(path) == "Subject: s\r\n\r\nbody");
}

// The path exists here, so this failure must be told apart from a missing file: the log carries
// the system's own error, 21 instead of 2.
TEST_F(ProcessQueueFileTest, FolderInPlaceOfTheFileIsAReadFailure) {
  std::filesystem::create_directory(dir_ / "msg.qf");
  EXPECT_EQ(process("msg.qf"),
            expect_lines("msg.qf", {"INFO Processing: @",
                                    "ERROR Failed to read queue file @: Is a directory (os error 21)"}));
}

// Covers the whole way from bytes on disk to bytes on disk. Once one header changes, all headers
// are written with CR LF, even the untouched Subject of an LF file, while the blank line keeps the
// file's own ending. Invalid UTF-8 in the body does not stop the rewrite, and a file without a
// separator gets the CR LF blank line.
TEST_F(ProcessQueueFileTest, WritesTheRebuiltFileBack) {
  struct Case {
    const char* label;
    std::string content;
    std::string written;
    std::vector<std::string> log;  // between "Processing" and "File rewritten"
  };
  const Case kCases[] = {
      {"CR LF file, folded header, invalid UTF-8 in the body",
       "Received: from mx.internal\r\n by relay\r\nSubject: hi\r\n\r\nbody \xff\r\n\r\nmore\r\n",
       "Received: from mx.example.com\r\n by relay\r\nSubject: hi\r\n\r\nbody \xff\r\n\r\nmore\r\n",
       {"DEBUG   HOSTNAME: mx.internal -> mx.example.com in received",
        "INFO 1 header modification(s) applied"}},
      {"LF file gets CR LF headers and one LF",
       "Subject: hi\nReceived: from mx.internal\n\nbody\n\nmore\n",
       "Subject: hi\r\nReceived: from mx.example.com\r\n\nbody\n\nmore\n",
       {"DEBUG   HOSTNAME: mx.internal -> mx.example.com in received",
        "INFO 1 header modification(s) applied"}},
      {"no separator gains a blank line",
       "Subject: hi\r\nReceived: mx.internal",
       "Subject: hi\r\nReceived: mx.example.com\r\n\r\n",
       {"DEBUG   HOSTNAME: mx.internal -> mx.example.com in received",
        "INFO 1 header modification(s) applied"}},
      {"every header removed",
       "X-Drop-A: 1\nX-Drop-B: 2\n\nbody",
       "\nbody",
       {"DEBUG   STRIP: x-drop-a", "DEBUG   STRIP: x-drop-b",
        "INFO 2 header modification(s) applied"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_ / "msg.qf";
    test::write_file(path, c.content);

    std::vector<std::string> log = {"INFO Processing: @"};
    log.insert(log.end(), c.log.begin(), c.log.end());
    log.push_back("INFO File rewritten successfully: @");
    EXPECT_EQ(process("msg.qf"), expect_lines("msg.qf", log));
    EXPECT_EQ(last_.failure, std::nullopt);
    EXPECT_EQ(last_.outcome, MessageOutcome::Changed);

    EXPECT_TRUE(test::read_file(path) == c.written) << test::read_file(path);
    EXPECT_EQ(test::folder_entries(dir_.path()), std::vector<std::string>{"msg.qf"});
  }
}

// One handler keeps the memory of a file for the next: a smaller file after
// a larger one, or after a failed read, must come out with its own bytes.
TEST_F(ProcessQueueFileTest, OneHandlerServesFileAfterFile) {
  struct Step {
    std::optional<std::string> content;  // nullopt: no file at all
    std::string written;
  };
  // Far longer than the files after it, so stale bytes would show as a tail of "b" if the reused
  // buffer were not cut to the size of the new content.
  const std::string long_body(100000, 'b');
  const Step kSteps[] = {
      {"Received: from mx.internal\r\n\r\n" + long_body,
       "Received: from mx.example.com\r\n\r\n" + long_body},
      {"X-Drop: 1\nSubject: mx.internal\n\nshort", "Subject: mx.example.com\r\n\nshort"},
      {std::nullopt, ""},
      {"Subject: mx.internal\r\n\r\n", "Subject: mx.example.com\r\n\r\n"},
  };
  // One handler for all steps, unlike the fixture's process(), since the buffer kept between files
  // is what is under test.
  QueueFileHandler handler(settings_);
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    const std::string path = dir_ / ("msg" + std::to_string(i));
    if (kSteps[i].content) {
      ASSERT_TRUE(test::write_file(path, *kSteps[i].content));
    }
    auto processed = handler.process(path);
    ASSERT_TRUE(processed.has_value()) << processed.error().message;
    // The read failure comes in the middle on purpose: the handler keeps the buffer on that path
    // too, and the next step must still come out right.
    if (!kSteps[i].content) {
      EXPECT_EQ(processed->failure, FileFailure::Read);
      continue;
    }
    EXPECT_EQ(processed->failure, std::nullopt);
    EXPECT_TRUE(test::read_file(path) == kSteps[i].written) << test::read_file(path);
  }
}

// A message that needs more memory than the process may have is a failure
// of that file alone: it is left as it was, and the next one is served.
TEST_F(ProcessQueueFileTest, FailedAllocationIsAFailureOfThatFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not fail under an address-space limit";
#endif
  // Four times the 64 MiB of headroom the child gets below, so a buffer of this size cannot be had
  // there.
  constexpr off_t kLarge = 256 * 1024 * 1024;
  const std::string large = dir_ / "large.qf";
  {
    const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kLarge), 0);  // sparse: costs no disk
    ::close(fd);
  }
  ASSERT_TRUE(test::write_file(dir_ / "small.qf", "Received: from mx.internal\r\n\r\nbody"));

  // Taken before the fork; the lines the child logs are read back by the parent with this count.
  const std::size_t before = log_.lines().size();
  // An address-space limit binds the whole process, so it is set in a child. The child reports
  // back with a string, and each step that goes wrong has a text of its own.
  const std::string result = test::run_in_forked_child([&] {
    // Room for the small file's work, not for a buffer the large one's size.
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      // The first number in statm is the process's total virtual size in pages, the same quantity
      // RLIMIT_AS limits. Zero stands for a failed read and ends the child below.
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages <= 0) return std::string("no /proc/self/statm");
    const auto in_use = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    // The limit is relative to what is already mapped, because the size of the test program
    // varies: with 50 MiB in use it would be 114 MiB.
    const rlimit limit{.rlim_cur = in_use + 64 * 1024 * 1024, .rlim_max = RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("setrlimit failed");
    // The same handler takes both files, so the second result shows that the failure left it
    // usable.
    QueueFileHandler handler(settings_);
    auto large_done = handler.process("large.qf");
    auto small_done = handler.process("small.qf");
    if (!large_done || !small_done) return std::string("internal error");
    return std::string(large_done->failure == FileFailure::Memory ? "memory" : "not memory") +
           (small_done->failure ? " failed" : " served");
  });

  EXPECT_EQ(result, "memory served");
  // The large file must leave just these two lines, and the small file's complete set must follow
  // them in order.
  std::vector<std::string> expected =
      expect_lines("large.qf", {"INFO Processing: @",
                                "ERROR Out of memory while processing queue file @, file not "
                                "modified"});
  const std::vector<std::string> small_lines = expect_lines(
      "small.qf", {"INFO Processing: @",
                   "DEBUG   HOSTNAME: mx.internal -> mx.example.com in received",
                   "INFO 1 header modification(s) applied", "INFO File rewritten successfully: @"});
  expected.insert(expected.end(), small_lines.begin(), small_lines.end());
  EXPECT_EQ(lines_since(before), expected);
  // The file was created without any data blocks, so a size unchanged and a block count still at 0
  // show that nothing was written into it.
  EXPECT_EQ(lstat_of(large).st_size, kLarge);
  EXPECT_EQ(lstat_of(large).st_blocks, 0);
  EXPECT_EQ(test::read_file(dir_ / "small.qf"), "Received: from mx.example.com\r\n\r\nbody");
}

// Wherever in a FILE memory runs out (the read, the patterns revealed and
// compiled, the rules, the write-back, a log line), that file alone fails:
// it keeps its bytes or holds the whole new ones, the handler reports no
// internal error, and it serves the file once memory is back.
TEST_F(ProcessQueueFileTest, EveryFailedAllocationIsAFailureOfThatFile) {
  if (!test::allocations_can_fail()) {
    GTEST_SKIP() << "the sanitizer's allocator takes the place of the one the test replaces";
  }
  const std::string original = "Received: from mx.internal\r\n\r\nbody";
  const std::string rewritten = "Received: from mx.example.com\r\n\r\nbody";
  // Made while memory is plentiful: the constructor allocates too, and it runs outside the part of
  // process() that turns a failed allocation into a result.
  QueueFileHandler handler(settings_);
  // The helper has libcrypto set up at start-up (its set-up does not
  // survive a failed allocation); one file served does it here.
  ASSERT_TRUE(test::write_file(dir_ / "msg.qf", original));
  ASSERT_TRUE(handler.process("msg.qf").has_value());
  ASSERT_EQ(test::read_file(dir_ / "msg.qf"), rewritten);
  // Counts the rounds that ended as a memory failure, so the test cannot pass without having met
  // one.
  std::size_t memory_failures = 0;
  // With no later success even the out-of-memory line may be impossible to log, and memory_failure
  // must still return. With a single failure the work after it has memory again, so a step that
  // carried on from a half-done state would show.
  for (const test::Failing how : {test::Failing::ThatAndLater, test::Failing::OnlyThat}) {
    // Moves the failure one allocation further each round: 0 fails the very first, 1 the second,
    // and so on until a round completes without any failure.
    for (std::size_t allowed = 0;; ++allowed) {
      SCOPED_TRACE("allocations allowed: " + std::to_string(allowed) +
                   (how == test::Failing::OnlyThat ? ", then one fails" : ", then none succeeds"));
      ASSERT_LT(allowed, 100000u) << "the file's work never ended without a failed allocation";
      ASSERT_TRUE(test::write_file(dir_ / "msg.qf", original));
      // Declared outside the inner block so that it outlives the failing allocator; the checks and
      // their messages then run with normal memory.
      std::expected<QueueFileResult, PatternError> processed;
      std::size_t failed = 0;
      {
        test::FailingAllocations failing(allowed, how);
        processed = handler.process("msg.qf");
        // Read before the block ends, as the counter belongs to the object that goes away there.
        failed = failing.failed();
      }
      ASSERT_TRUE(processed.has_value()) << "internal error: " << processed.error().message;
      const std::string now = test::read_file(dir_ / "msg.qf");
      // The allowance covered all the work, so this must be an ordinary success, and larger
      // allowances would add nothing.
      if (failed == 0) {
        EXPECT_EQ(processed->failure, std::nullopt);
        EXPECT_EQ(now, rewritten);
        break;
      }
      // A memory failure promises an untouched file. That holds because process_steps lets no
      // failed allocation escape once the file is replaced; it only gives up the closing log line.
      if (processed->failure == FileFailure::Memory) {
        ++memory_failures;
        EXPECT_EQ(now, original);
      } else {
        // The failure was absorbed or reported in another way, for example when only the
        // "rewritten" line was lost. The file may then hold either version, but whole.
        EXPECT_TRUE(now == original || now == rewritten) << now;
      }
      // Checked after each failure, since one in the middle of the write-back must not leave
      // another file in the folder.
      EXPECT_EQ(test::folder_entries(dir_.path()), std::vector<std::string>{"msg.qf"});
    }
  }
  EXPECT_GT(memory_failures, 0u);
}

// Root is needed to switch to another user, and the switch is needed because permission bits do
// not hold root back.
TEST_F(ProcessQueueFileTest, WriteFailureIsLoggedAndLeavesTheFile) {
  REQUIRE_ROOT();
  // A root-owned folder and file the unprivileged child may read but not
  // write.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string original = "Received: from mx.internal\r\n\r\nbody";
  test::write_file(dir_ / "msg.qf", original);
  ASSERT_EQ(::chmod((dir_ / "msg.qf").c_str(), 0644), 0);

  const std::size_t before = log_.lines().size();
  // The privileges are dropped in a child only, so the parent can still read the file and the log
  // afterwards.
  const std::string result = test::run_in_forked_child([&] {
    if (!test::drop_privileges_to(test::kNobody)) return std::string("could not drop privileges");
    auto processed = QueueFileHandler(settings_).process("msg.qf");
    if (!processed) return "internal error: " + processed.error().message;
    return std::string(processed->failure == FileFailure::Write ? "done" : "not a write failure");
  });

  EXPECT_EQ(result, "done");
  // The core's lines come first because the rewrite is logged before the replacement is tried, so
  // the count of modifications appears although none reached the disk.
  EXPECT_EQ(lines_since(before),
            expect_lines("msg.qf", {"INFO Processing: @",
                                    "DEBUG   HOSTNAME: mx.internal -> mx.example.com in received",
                                    "INFO 1 header modification(s) applied",
                                    "ERROR Failed to write queue file @: Permission denied (os "
                                    "error 13)"}));
  EXPECT_EQ(test::read_file(dir_ / "msg.qf"), original);
  EXPECT_EQ(test::folder_entries(dir_.path()), std::vector<std::string>{"msg.qf"});
}

}  // namespace
}  // namespace qf
