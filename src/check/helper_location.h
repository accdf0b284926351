// Which installed helper a tool is about, and what that helper takes for
// its program folder: the folder of its real executable, every symbolic
// link resolved, as the running helper finds its own. The preview and the
// configuration check both find the helper here.
//
// Reads the file system only; safe to call from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qf::check {

// Where a helper binary lies and what it takes for its program folder.
struct HelperLocation {
  std::filesystem::path path;            // as named or found
  std::filesystem::path executable;      // every symbolic link resolved
  std::filesystem::path program_folder;  // the folder of `executable`
};

// Returns the helper: `named` when given, else "quillon-filter" in
// `tool_dir` (the folder of the tool that asks), else the first executable
// "quillon-filter" on PATH. It is never run. Fails with a text saying what
// was tried, or that the path cannot be resolved.
[[nodiscard]] std::expected<HelperLocation, std::string> locate_helper(
    const std::optional<std::filesystem::path>& named, const std::filesystem::path& tool_dir);

}  // namespace qf::check
