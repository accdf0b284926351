#include "shared/src/fileio/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>

#include "testing/files.h"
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

// Where no link is refused, the walk ends as the kernel's resolution does,
// with or without links on the way: the helper's log lines for missing
// files, files in the place of folders and names too long stay as they
// were.
TEST(OpenParentFolder, EndsAsTheKernelDoesWhereNoLinkIsRefused) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  ASSERT_TRUE(test::write_file(dir / "a/b/m.qf", "x"));
  ASSERT_TRUE(test::write_file(dir / "file", "x"));
  ASSERT_EQ(::symlink("a", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("a/b/m.qf", (dir / "to-file").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "link/b").c_str(), (dir / "absolute").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  const std::string kLong(NAME_MAX + 1, 'n');
  const char* const kPaths[] = {
      "a/b/m.qf",            "link/b/m.qf",       "absolute/m.qf",    "link/../link/b/m.qf",
      "link/b/./m.qf",       "to-file",           "link/missing/m.qf", "link/b/m.qf/x",
      "file/m.qf",           "to-file/x",         "dangling/m.qf",    "dangling",
      "loop/m.qf",           "loop",              "link/b/",          "link/b/m.qf/",
      "link/b/..",           "missing/m.qf",      "",
  };
  for (const char* relative : kPaths) {
    SCOPED_TRACE(relative);
    const std::string path = dir / relative;
    EXPECT_EQ(walked(path), by_the_kernel(path));
  }
  for (const std::string& path : {dir / ("link/" + kLong), dir / (kLong + "/m.qf"),
                                  dir.path() + "/" + std::string(PATH_MAX, '/') + "m.qf"}) {
    SCOPED_TRACE(path.substr(0, 80));
    EXPECT_EQ(walked(path), by_the_kernel(path));
  }
}

}  // namespace
}  // namespace qf
