/*
 * Gives tests whole-file and whole-folder access with plain values as results. Failure shows in
 * write_file's result, but read_file and the folder listings just come back empty or short, so a
 * caller cannot tell a missing file from an empty one.
 */
#include "testing/files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace qf::test {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ignored;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a late write error, such as a full disk, is in the
  // stream's state before it is tested.
  out.close();
  return static_cast<bool>(out);
}

std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (auto it = fs::directory_iterator(dir, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> folder_snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    files[fs::relative(it->path(), dir).string()] =
        it->is_regular_file() ? read_file(it->path()) : "(folder)";
  }
  return files;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so it ends even when `to` contains `from`: "aa"
  // with "a" to "aa" becomes "aaa", resumes at 2, and ends as "aaaa".
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace qf::test
