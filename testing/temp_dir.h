// Test support: a scratch folder, removed with everything in it when its
// holder goes away. Tests and the reliability tools keep all their files in
// such folders, never anywhere else on the machine.
//
//   qf::TempDir dir("qf-config");          // /tmp/qf-config.XXXXXX, mode 0700
//   write_file(dir / "a.cfg", "x=1\n");     // (testing/files.h)
//   qf::TempDir shared("qf-box", qf::TempDir::Reach::Everyone);
//                                           // mode 0755, every parent searchable,
//                                           // for a child that drops privileges
//
// The folder is made under TEST_TMPDIR, else TMPDIR, else /tmp, unless a
// parent is given. Not thread-safe; one holder per folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qf::test {

class TempDir {
 public:
  enum class Reach {
    Owner,     // mode 0700 under the usual temporary folder
    Everyone,  // mode 0755, under a parent every user can search (else /tmp)
  };

  // `label` becomes part of the folder's name, to tell tests' folders
  // apart. A folder that cannot be made ends the process with a message:
  // no test can go on without its files' place.
  explicit TempDir(std::string_view label = "qf", Reach reach = Reach::Owner);
  // The same with mode 0700 in `parent`, for a tool that measures a chosen
  // file system.
  TempDir(const std::filesystem::path& parent, std::string_view label);
  ~TempDir();
  // Owns a folder on disk; a copy would remove it twice.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Returns the folder temporary folders are made in: TEST_TMPDIR, else
// TMPDIR, else /tmp, without a trailing "/".
std::filesystem::path temp_parent();

// True when every folder from the root down to `dir` may be searched by any
// user, so that a process running as another user can reach `dir`'s files.
bool searchable_by_everyone(const std::filesystem::path& dir);

}  // namespace qf::test
