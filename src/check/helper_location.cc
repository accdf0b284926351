#include "src/check/helper_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace qf::check {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHelperName = "quillon-filter";

bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // An empty entry stands for the working directory.
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

std::expected<fs::path, std::string> find_helper(const std::optional<fs::path>& named,
                                                 const fs::path& program_dir) {
  if (named) {
    if (is_executable_file(*named)) return *named;
    return std::unexpected(named->string() + " is not an executable file");
  }
  if (const fs::path beside = program_dir / kHelperName; is_executable_file(beside)) return beside;
  if (auto on_path = find_on_path(kHelperName)) return *on_path;
  return std::unexpected("no quillon-filter beside " + program_dir.string() +
                         " nor on PATH; name it with --helper PATH");
}

}  // namespace

std::expected<HelperLocation, std::string> locate_helper(const std::optional<fs::path>& named,
                                                         const fs::path& tool_dir) {
  auto path = find_helper(named, tool_dir);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  // The running helper's own path comes with every link resolved, so its
  // folder is the real executable's.
  fs::path executable = fs::canonical(*path, error);
  if (error) return std::unexpected("cannot resolve " + path->string() + ": " + error.message());
  fs::path folder = executable.parent_path();
  return HelperLocation{*path, std::move(executable), std::move(folder)};
}

}  // namespace qf::check
