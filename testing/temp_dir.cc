/*
 * Creates uniquely named scratch folders and removes them when their holder is destroyed. The
 * labelled constructor picks a parent from the environment, falls back to /tmp if others must
 * reach the folder but cannot, and widens the mode after creation. Failure to create ends the
 * process, while errors during removal are ignored.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace qf::test {

namespace fs = std::filesystem;

fs::path temp_parent() {
  for (const char* name : {"TEST_TMPDIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so the next name is tried.
    if (value != nullptr && *value != '\0') {
      std::string text = value;
      while (text.size() > 1 && text.back() == '/') text.pop_back();
      return text;
    }
  }
  return "/tmp";
}

bool searchable_by_everyone(const fs::path& dir) {
  std::error_code error;
  const fs::path absolute = fs::absolute(dir, error);
  if (error) return false;
  fs::path at;
  // For "/tmp/a" this checks "/", "/tmp" and "/tmp/a" in turn; one folder without search
  // permission for others blocks the whole path.
  for (const fs::path& part : absolute) {
    at /= part;
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

namespace {

// Makes a fresh folder "{label}.XXXXXX" in `parent`, mode 0700.
std::string make_folder(const fs::path& parent, std::string_view label) {
  std::string path = (parent / (std::string(label) + ".XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, so path holds the real folder
  // afterwards.
  if (::mkdtemp(path.data()) == nullptr) {
    std::perror(("cannot create the temporary folder " + path).c_str());
    std::abort();
  }
  return path;
}

}  // namespace

TempDir::TempDir(const fs::path& parent, std::string_view label)
    : path_(make_folder(parent, label)) {}

TempDir::TempDir(std::string_view label, Reach reach) {
  fs::path parent = temp_parent();
  if (reach == Reach::Everyone && !searchable_by_everyone(parent)) parent = "/tmp";
  path_ = make_folder(parent, label);
  if (reach == Reach::Everyone && ::chmod(path_.c_str(), 0755) != 0) {
    std::perror(("chmod 0755 " + path_).c_str());
    std::abort();
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken rights away inside; give them back to remove all.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Changing permissions follows symlinks, so links are left out to keep folders outside the
    // tree untouched. The iterator enters a folder only on the next increment, after its rights
    // are restored.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

}  // namespace qf::test
