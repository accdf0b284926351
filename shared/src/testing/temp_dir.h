// Test support: a scratch folder under the test's temporary directory,
// removed with everything in it when the holder goes away. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qf {

class TempDir {
 public:
  // `label` becomes part of the folder's name, to tell tests' folders apart.
  explicit TempDir(std::string_view label = "qf") {
    path_ = ::testing::TempDir() + std::string(label) + ".XXXXXX";
    // On failure the name keeps its X's, so the test's files land nowhere.
    if (::mkdtemp(path_.data()) == nullptr) ADD_FAILURE() << "cannot create " << path_;
  }
  ~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  // Owns a folder on disk; a copy would remove it twice.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace qf
