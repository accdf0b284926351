// Test support: whole-file reads and writes that never fail loudly, a
// folder's entry names and text replacement, for tests and the reliability
// tools. Pure helpers over the file system; safe from any thread.
//
//   using namespace qf::test;
//   write_file(dir / "queue/m.qf", bytes);   // makes "queue" too
//   EXPECT_EQ(read_file(dir / "queue/m.qf"), bytes);
//   EXPECT_EQ(folder_entries(dir / "queue"), std::vector<std::string>{"m.qf"});
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qf::test {

// Returns the bytes of the file at `path`; empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file at `path` by `bytes`, making missing parent folders.
// Returns false when the file could not be written completely.
bool write_file(const std::filesystem::path& path, std::string_view bytes);

// Returns the names in `dir` (not "." and ".."), sorted; empty when `dir`
// cannot be listed.
std::vector<std::string> folder_entries(const std::filesystem::path& dir);

// Returns every file and folder below `dir` by its path relative to `dir`:
// a file with its bytes, a folder as "(folder)". For comparing a folder
// before and after.
std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& dir);

// Returns `text` with every `from` replaced by `to`, left to right; text
// put in is not searched again. REQUIRES: `from` is not empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace qf::test
