#include "src/rewrite/queue_file.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/fileio/replace_file.h"
#include "shared/src/log/log_capture.h"
#include "shared/src/testing/temp_dir.h"

namespace qf {
namespace {

using namespace std::string_literals;

constexpr uid_t kNobody = 65534;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

struct stat lstat_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Sorted names in `dir`, so a test sees any temporary file left behind.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` in a forked child and returns the text it hands back, or a
// note on how the child ended when it did not end normally.
std::string run_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    const std::string result = body();
    std::string_view rest = result;
    while (!rest.empty()) {
      const ssize_t written = ::write(fds[1], rest.data(), rest.size());
      if (written <= 0) ::_exit(2);
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child ended abnormally, status " + std::to_string(status);
  }
  return result;
}

bool drop_to_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

std::string describe_result(const std::expected<void, FileError>& result) {
  return result ? "ok" : result.error().describe();
}

#define REQUIRE_ROOT()                                          \
  do {                                                          \
    if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root"; \
  } while (false)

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

TEST(SplitQueueFile, CutsAtTheFirstSeparator) {
  struct Case {
    const char* label;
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

HeaderRecord kept(std::string raw) { return HeaderRecord{"", std::move(raw), std::nullopt, false}; }
HeaderRecord replaced(std::string raw, std::string replacement) {
  return HeaderRecord{"", std::move(raw), std::move(replacement), false};
}
HeaderRecord removed(std::string raw) { return HeaderRecord{"", std::move(raw), std::nullopt, true}; }

TEST(AssembleQueueFile, WritesHeadersWithCrLfThenLineEndingThenBody) {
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
    const QueueFileParts parts{"", c.body, c.block_line_ending};
    EXPECT_EQ(assemble_queue_file(c.records, parts), c.assembled);
  }
}

// Building inside the read buffer must give exactly the bytes of a buffer
// of its own, and must leave the buffer alone when the headers grew.
TEST(AssembleQueueFileInPlace, MatchesAssembleOrDeclinesWhenTheHeadersGrew) {
  struct Case {
    const char* label;
    std::string content;
    std::vector<HeaderRecord> records;  // the records of the content's headers
    bool fits;
  };
  const Case kCases[] = {
      {"shorter replacement", "A: 1\r\nB: 2222\r\n\r\nbody",
       {kept("A: 1"), replaced("B: 2222", "B: 2")}, true},
      {"same length: the whole buffer", "A: 1\r\nB: 2222\r\n\r\nbody",
       {kept("A: 1"), replaced("B: 2222", "B: 3333")}, true},
      {"one byte longer", "A: 1\r\nB: 2222\r\n\r\nbody",
       {kept("A: 1"), replaced("B: 2222", "B: 22222")}, false},
      {"LF file with a header removed", "A: 1\nB: 2\n\nbody\n\nmore",
       {kept("A: 1"), removed("B: 2")}, true},
      {"LF file whose lines gain a CR", "A: 1\nB: 2\n\nbody", {kept("A: 1"), kept("B: 2")}, false},
      {"no separator, all removed", "A: 1\r\nB: 2", {removed("A: 1"), removed("B: 2")}, true},
      {"empty body", "A: 1\r\nB: 2\r\n\r\n", {removed("A: 1"), kept("B: 2")}, true},
      {"body bytes untouched", "A: 1\r\nB: 2\r\n\r\n\xff\0\r\n\r\n"s,
       {kept("A: 1"), removed("B: 2")}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string content = c.content;
    const QueueFileParts parts = split_queue_file(content);
    const std::string expected = assemble_queue_file(c.records, parts);

    const std::optional<std::string_view> built =
        assemble_queue_file_in_place(c.records, parts, content);
    ASSERT_EQ(built.has_value(), c.fits);
    if (built) {
      EXPECT_EQ(*built, expected);
      EXPECT_EQ(built->data() + built->size(), content.data() + content.size());
    } else {
      EXPECT_EQ(content, c.content);
    }
  }
}

TEST(ReplaceFileContent, KeepsOwnerAndModeAndLeavesNoTemporaryFile) {
  REQUIRE_ROOT();
  const mode_t kModes[] = {0640, 0600, 02750, 04711};
  for (const mode_t mode : kModes) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    TempDir dir;
    const std::string path = dir / "msg0001.qf";
    write_file(path, "Old: header\r\n\r\nold body that is longer than the new one\r\n");
    // Owner before mode: chown clears the set-id bits.
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);

    const auto result = replace_file_content(path, "New: header\r\n\r\nbody");
    ASSERT_TRUE(result.has_value()) << result.error().describe();

    EXPECT_EQ(read_file(path), "New: header\r\n\r\nbody");
    const struct stat info = lstat_of(path);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, mode);
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_EQ(info.st_gid, kNobody);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"msg0001.qf"});
  }
}

TEST(ReplaceFileContent, FailedWriteLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string path = dir / "msg.qf";
  const std::string original = "Subject: original\r\n\r\n" + std::string(100, 'o');
  write_file(path, original);

  // The new content cannot be written past the file size limit, so the
  // write fails after a short write.
  const std::string description = run_in_child([&] {
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    ::signal(SIGXFSZ, SIG_IGN);
    return describe_result(replace_file_content(path, std::string(4096, 'n')));
  });

  EXPECT_EQ(description, "File too large (os error 27)");
  EXPECT_TRUE(read_file(path) == original);
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"msg.qf"});
}

// In place (here: a hard-linked file) there is no second copy, so a write
// that cannot succeed must be refused before the old content is cut.
TEST(ReplaceFileContent, InPlaceWriteOverTheSizeLimitLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string original = "Subject: original\r\n\r\n" + std::string(100, 'o');
  write_file(dir / "a.qf", original);
  ASSERT_EQ(::link((dir / "a.qf").c_str(), (dir / "b.qf").c_str()), 0);

  const std::string description = run_in_child([&] {
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    ::signal(SIGXFSZ, SIG_IGN);
    return describe_result(replace_file_content(dir / "a.qf", std::string(4096, 'n')));
  });

  EXPECT_EQ(description, "File too large (os error 27)");
  EXPECT_TRUE(read_file(dir / "a.qf") == original);
  EXPECT_TRUE(read_file(dir / "b.qf") == original);
}

TEST(ReplaceFileContent, SymbolicLinkStaysALink) {
  TempDir dir;
  write_file(dir / "real.qf", "old");
  ASSERT_EQ(::symlink("real.qf", (dir / "link.qf").c_str()), 0);

  const auto result = replace_file_content(dir / "link.qf", "new content");
  ASSERT_TRUE(result.has_value()) << result.error().describe();

  EXPECT_TRUE(S_ISLNK(lstat_of(dir / "link.qf").st_mode));
  EXPECT_EQ(read_file(dir / "real.qf"), "new content");
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"link.qf", "real.qf"}));
}

TEST(ReplaceFileContent, HardLinksKeepSharingTheFile) {
  TempDir dir;
  write_file(dir / "a.qf", "old content");
  ASSERT_EQ(::link((dir / "a.qf").c_str(), (dir / "b.qf").c_str()), 0);
  const ino_t inode = lstat_of(dir / "a.qf").st_ino;

  const auto result = replace_file_content(dir / "a.qf", "new");
  ASSERT_TRUE(result.has_value()) << result.error().describe();

  EXPECT_EQ(read_file(dir / "a.qf"), "new");
  EXPECT_EQ(read_file(dir / "b.qf"), "new");
  EXPECT_EQ(lstat_of(dir / "a.qf").st_ino, inode);
  EXPECT_EQ(lstat_of(dir / "b.qf").st_ino, inode);
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"a.qf", "b.qf"}));
}

TEST(ReplaceFileContent, MissingFileIsCreated) {
  TempDir dir;
  const mode_t mask = ::umask(022);
  const auto result = replace_file_content(dir / "gone.qf", "content");
  ::umask(mask);
  ASSERT_TRUE(result.has_value()) << result.error().describe();
  EXPECT_EQ(read_file(dir / "gone.qf"), "content");
  EXPECT_EQ(lstat_of(dir / "gone.qf").st_mode & 07777, 0644u);
}

TEST(ReplaceFileContent, FolderIsNotReplaced) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder.qf");
  EXPECT_EQ(describe_result(replace_file_content(dir / "folder.qf", "x")),
            "Is a directory (os error 21)");
  EXPECT_TRUE(S_ISDIR(lstat_of(dir / "folder.qf").st_mode));
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"folder.qf"});
}

// Writing as an unprivileged user: a folder it may not add files to makes
// it rewrite a writable file in place; a file it may not write is left
// alone whoever owns the folder.
TEST(ReplaceFileContent, UnprivilegedWriter) {
  REQUIRE_ROOT();
  struct Case {
    const char* label;
    uid_t folder_owner;
    uid_t file_owner;
    mode_t file_mode;
    const char* result;
    bool same_inode;
  };
  const Case kCases[] = {
      {"own folder, own file", kNobody, kNobody, 0644, "ok", false},
      {"root's folder, own file", 0, kNobody, 0644, "ok", true},
      {"own folder, read-only file", kNobody, kNobody, 0444, "Permission denied (os error 13)",
       true},
      {"root's folder, root's file", 0, 0, 0644, "Permission denied (os error 13)", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string queue_dir = dir / "queue";
    const std::string path = queue_dir + "/msg.qf";
    const std::string original = "Old: header\r\n\r\nold body";
    const std::string replacement = "New: header\r\n\r\nbody";
    ASSERT_EQ(::mkdir(queue_dir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(queue_dir.c_str(), c.folder_owner, c.folder_owner), 0);
    write_file(path, original);
    ASSERT_EQ(::chown(path.c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
    const ino_t inode = lstat_of(path).st_ino;

    const std::string result = run_in_child([&] {
      if (!drop_to_nobody()) return std::string("could not drop privileges");
      return describe_result(replace_file_content(path, replacement));
    });

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(read_file(path), std::string(c.result) == "ok" ? replacement : original);
    const struct stat info = lstat_of(path);
    if (c.same_inode) {
      EXPECT_EQ(info.st_ino, inode);
    }
    EXPECT_EQ(info.st_uid, c.file_owner);
    EXPECT_EQ(info.st_mode & 07777, c.file_mode);
    EXPECT_EQ(entries_of(queue_dir), std::vector<std::string>{"msg.qf"});
  }
}

// Each test captures the process log at the DEBUG threshold and reads back
// the lines of its own calls.
class ProcessQueueFileTest : public testing::Test {
 protected:
  void SetUp() override {
    settings_.tsm_base_dir = dir_.path();
    settings_.modify_files = true;
    settings_.hostname_map = {{"mx.internal", "mx.example.com"}};
    settings_.strip_headers = {"x-drop"};
  }

  // Runs process_queue_file on `name` and returns the log lines it wrote.
  std::vector<std::string> process(std::string_view name) {
    const std::size_t before = log_.lines().size();
    process_queue_file(name, settings_);
    return lines_since(before);
  }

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
      for (std::size_t at; (at = line.find('@')) != std::string::npos;) line.replace(at, 1, path);
    }
    return lines;
  }

  ScopedLogCapture log_{4};
  TempDir dir_;
  RewriteSettings settings_;
};

TEST_F(ProcessQueueFileTest, EndingsThatLeaveTheFileAlone) {
  struct Case {
    const char* label;
    std::optional<std::string> content;  // nullopt: no file at all
    bool modify_files;
    std::vector<std::string> log;
  };
  const Case kCases[] = {
      {"missing file",
       std::nullopt,
       true,
       {"INFO Processing: @",
        "ERROR Failed to read queue file @: No such file or directory (os error 2)"}},
      {"invalid byte",
       "X-A: \xff mx.internal\r\n\r\nbody",
       true,
       {"INFO Processing: @",
        "WARN Header block is not valid UTF-8, skipping: invalid utf-8 sequence of 1 bytes "
        "from index 5"}},
      {"block ends inside a sequence",
       "X-Abc: \xe2\x82\r\n\r\nReceived: mx.internal\r\n",
       true,
       {"INFO Processing: @",
        "WARN Header block is not valid UTF-8, skipping: incomplete utf-8 byte sequence from "
        "index 7"}},
      {"empty file", "", true, {"INFO Processing: @", "WARN No headers found in @"}},
      {"empty block",
       "\r\n\r\nReceived: from mx.internal\r\n",
       true,
       {"INFO Processing: @", "WARN No headers found in @"}},
      {"no rule fired",
       "Subject: mx.elsewhere\nX-Keep: 1\n\nmx.internal in the body\n",
       true,
       {"INFO Processing: @", "INFO No changes needed"}},
      {"dry run",
       "Received: from mx.internal\r\nX-Drop-Me: 1\r\n\r\nbody",
       false,
       {"INFO Processing: @", "DEBUG   HOSTNAME: mx.internal -> mx.example.com in received",
        "DEBUG   STRIP: x-drop-me", "INFO 2 header modification(s) applied",
        "INFO modify_files=false \u2014 dry run, file not modified"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string name = "msg.qf";
    const std::string path = dir_ / name;
    std::filesystem::remove(path);
    settings_.modify_files = c.modify_files;
    // An old modification time, so that any rewrite would show.
    const timespec kOld[2] = {{978307200, 0}, {978307200, 0}};
    if (c.content) {
      write_file(path, *c.content);
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), kOld, 0), 0);
    }

    EXPECT_EQ(process(name), expect_lines(name, c.log));

    if (c.content) {
      EXPECT_TRUE(read_file(path) == *c.content);
      EXPECT_EQ(lstat_of(path).st_mtim.tv_sec, kOld[1].tv_sec);
      EXPECT_EQ(entries_of(dir_.path()), std::vector<std::string>{name});
    } else {
      EXPECT_TRUE(entries_of(dir_.path()).empty());
    }
  }
}

TEST_F(ProcessQueueFileTest, FolderInPlaceOfTheFileIsAReadFailure) {
  std::filesystem::create_directory(dir_ / "msg.qf");
  EXPECT_EQ(process("msg.qf"),
            expect_lines("msg.qf", {"INFO Processing: @",
                                    "ERROR Failed to read queue file @: Is a directory (os error 21)"}));
}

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
    write_file(path, c.content);

    std::vector<std::string> log = {"INFO Processing: @"};
    log.insert(log.end(), c.log.begin(), c.log.end());
    log.push_back("INFO File rewritten successfully: @");
    EXPECT_EQ(process("msg.qf"), expect_lines("msg.qf", log));

    EXPECT_TRUE(read_file(path) == c.written) << read_file(path);
    EXPECT_EQ(entries_of(dir_.path()), std::vector<std::string>{"msg.qf"});
  }
}

TEST_F(ProcessQueueFileTest, WriteFailureIsLoggedAndLeavesTheFile) {
  REQUIRE_ROOT();
  // A root-owned folder and file the unprivileged child may read but not
  // write.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string original = "Received: from mx.internal\r\n\r\nbody";
  write_file(dir_ / "msg.qf", original);
  ASSERT_EQ(::chmod((dir_ / "msg.qf").c_str(), 0644), 0);

  const std::size_t before = log_.lines().size();
  const std::string result = run_in_child([&] {
    if (!drop_to_nobody()) return std::string("could not drop privileges");
    process_queue_file("msg.qf", settings_);
    return std::string("done");
  });

  EXPECT_EQ(result, "done");
  EXPECT_EQ(lines_since(before),
            expect_lines("msg.qf", {"INFO Processing: @",
                                    "DEBUG   HOSTNAME: mx.internal -> mx.example.com in received",
                                    "INFO 1 header modification(s) applied",
                                    "ERROR Failed to write queue file @: Permission denied (os "
                                    "error 13)"}));
  EXPECT_EQ(read_file(dir_ / "msg.qf"), original);
  EXPECT_EQ(entries_of(dir_.path()), std::vector<std::string>{"msg.qf"});
}

}  // namespace
}  // namespace qf
