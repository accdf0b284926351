#include "shared/src/fileio/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/forked.h"
#include "testing/temp_dir.h"

namespace qf {
namespace {

// What opening `path` for reading gives through the walk: "ok", or the
// error's description.
std::string walked(const std::string& path) {
  auto entry = open_parent_folder(path);
  if (!entry) return entry.error().describe();
  auto opened = open_folder_entry(entry->folder.get(), entry->name, O_RDONLY | O_NONBLOCK);
  return opened ? "ok" : opened.error().describe();
}

// The same through the kernel's own resolution of the whole path.
std::string by_the_kernel(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return fd.valid() ? "ok" : FileError::last().describe();
}

// Lays out folders, files and links of every kind under `dir`, and returns
// the paths whose walk should end as the kernel's resolution does.
std::vector<std::string> paths_with_links_of_every_kind(const test::TempDir& dir) {
  std::filesystem::create_directories(dir / "a/b");
  EXPECT_TRUE(test::write_file(dir / "a/b/m.qf", "x"));
  EXPECT_TRUE(test::write_file(dir / "file", "x"));
  EXPECT_EQ(::symlink("a", (dir / "link").c_str()), 0);
  EXPECT_EQ(::symlink("a/b/m.qf", (dir / "to-file").c_str()), 0);
  EXPECT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  EXPECT_EQ(::symlink((dir / "link/b").c_str(), (dir / "absolute").c_str()), 0);
  EXPECT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  const std::string kLong(NAME_MAX + 1, 'n');
  const char* const kRelative[] = {
      "a/b/m.qf",            "link/b/m.qf",       "absolute/m.qf",    "link/../link/b/m.qf",
      "link/b/./m.qf",       "to-file",           "link/missing/m.qf", "link/b/m.qf/x",
      "file/m.qf",           "to-file/x",         "dangling/m.qf",    "dangling",
      "loop/m.qf",           "loop",              "link/b/",          "link/b/m.qf/",
      "link/b/..",           "missing/m.qf",      "",
  };
  std::vector<std::string> paths;
  for (const char* relative : kRelative) paths.push_back(dir / relative);
  paths.push_back(dir / ("link/" + kLong));
  paths.push_back(dir / (kLong + "/m.qf"));
  paths.push_back(dir.path() + "/" + std::string(PATH_MAX, '/') + "m.qf");
  return paths;
}

// Where no link is refused, the walk ends as the kernel's resolution does,
// with or without links on the way: the helper's log lines for missing
// files, files in the place of folders and names too long stay as they
// were.
TEST(OpenParentFolder, EndsAsTheKernelDoesWhereNoLinkIsRefused) {
  test::TempDir dir;
  for (const std::string& path : paths_with_links_of_every_kind(dir)) {
    SCOPED_TRACE(path.substr(0, 80));
    EXPECT_EQ(walked(path), by_the_kernel(path));
  }
}

// Once openat2 is given up (as the helper does under its system-call
// filter), the real call asks the kernel no more and every walk goes one
// component at a time, to the same ends. Run in a child of its own: the
// choice holds for the rest of the process.
TEST(OpenParentFolder, WalksTheSameOnceOpenat2IsGivenUp) {
  test::TempDir dir;
  const std::vector<std::string> paths = paths_with_links_of_every_kind(dir);
  std::vector<std::string> expected;
  for (const std::string& path : paths) expected.push_back(by_the_kernel(path));
  EXPECT_EXIT(
      {
        stop_asking_for_openat2();
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        errno = 0;
        const int fd = kRealFileSystemCalls.openat2(AT_FDCWD, "/", &how, sizeof how);
        int wrong = fd == -1 && errno == ENOSYS ? 0 : 1;
        for (std::size_t i = 0; i < paths.size(); ++i) {
          if (walked(paths[i]) != expected[i]) {
            std::fprintf(stderr, "%s: %s\n", paths[i].substr(0, 80).c_str(),
                         walked(paths[i]).c_str());
            wrong = 1;
          }
        }
        std::exit(wrong);
      },
      ::testing::ExitedWithCode(0), "");
}

// What the walk of `path` hands back: how its folder was opened ("read",
// "O_PATH") and whether the entry then opens ("ok" or the error).
std::string folder_handed_back(const std::string& path) {
  auto entry = open_parent_folder(path);
  if (!entry) return entry.error().describe();
  const int flags = ::fcntl(entry->folder.get(), F_GETFL);
  std::string kind = flags < 0                           ? std::strerror(errno)
                     : (flags & O_PATH) != 0             ? "O_PATH"
                     : (flags & O_ACCMODE) == O_RDONLY   ? "read"
                                                         : "other";
  if (entry->name == "-") return kind;  // the folder alone is looked at
  auto opened = open_folder_entry(entry->folder.get(), entry->name, O_RDONLY | O_NONBLOCK);
  return kind + ", " + (opened ? "ok" : opened.error().describe());
}

// The folder reached is handed back open for reading where it may be read,
// so that its holder can sync it, and with O_PATH where it may only be
// searched, whose entries still open (one that may be read but not
// searched gives nothing); whether the last component is the folder
// itself, a link to it, the working folder or the root reached through a
// link, and with openat2 or by the component walk alike. Run as nobody
// when run as root, for whom every folder may be read and searched.
TEST(OpenParentFolder, HandsBackTheFolderReadableWhereItMayBeRead) {
  test::TempDir dir("qf-walk", test::TempDir::Reach::Everyone);
  for (const char* folder : {"open", "search-only", "read-only"}) {
    std::filesystem::create_directory(dir / folder);
    ASSERT_TRUE(test::write_file(dir / folder + "/m.qf", "x"));
    ASSERT_EQ(::chmod((dir / folder + "/m.qf").c_str(), 0644), 0);
  }
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "search-only").c_str(), 0311), 0);
  ASSERT_EQ(::chmod((dir / "read-only").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("open", (dir / "to-open").c_str()), 0);
  ASSERT_EQ(::symlink("search-only", (dir / "to-search-only").c_str()), 0);
  ASSERT_EQ(::symlink("/", (dir / "to-root").c_str()), 0);
  struct Case {
    std::string path;
    const char* handed_back;
  };
  const Case kCases[] = {
      {dir / "open/m.qf", "read, ok"},
      {dir / "search-only/m.qf", "O_PATH, ok"},
      {dir / "to-open/m.qf", "read, ok"},
      {dir / "to-search-only/m.qf", "O_PATH, ok"},
      {dir / "search-only/", "O_PATH, Permission denied (os error 13)"},
      {dir / "read-only/m.qf", "read, Permission denied (os error 13)"},
      {"m.qf", "O_PATH, ok"},  // from the working folder, search-only
      {dir / "to-root/-", "read"},
      {"/-", "read"},
  };
  std::string expected;
  for (const Case& c : kCases) expected += c.path + ": " + c.handed_back + "\n";
  const std::string walked = test::run_in_forked_child([&] {
    if (test::running_as_root() && !test::drop_privileges_to(test::kNobody)) {
      return std::string("could not drop privileges");
    }
    if (::chdir((dir / "search-only").c_str()) != 0) return std::string("chdir failed");
    std::string both_ways;
    for (const bool walk : {false, true}) {
      if (walk) stop_asking_for_openat2();
      std::string results;
      for (const Case& c : kCases) results += c.path + ": " + folder_handed_back(c.path) + "\n";
      both_ways += results;
    }
    return both_ways;
  });
  EXPECT_EQ(walked, expected + expected);
}

}  // namespace
}  // namespace qf
