// Which installed helper a tool is about, and what that helper takes for
// its program folder: the folder of its real executable, every symbolic
// link resolved, as the running helper finds its own. The preview and the
// configuration check both find the helper here.
//
// Reads the file system only, through a FileSystemCalls table (the links
// are resolved by the library); safe to call from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/src/fileio/file_io.h"

namespace qf::check {

// Where a helper binary lies and what it takes for its program folder.
struct HelperLocation {
  std::filesystem::path path;            // as named or found
  std::filesystem::path executable;      // every symbolic link resolved
  std::filesystem::path program_folder;  // the folder of `executable`
};

// Why no helper was found.
struct HelperLocationError {
  enum class Kind {
    NotExecutable,  // the named path is no executable file
    NotFound,       // none beside the tool nor on PATH; `path` is the tool's folder
    CannotResolve,  // a link on the way to `path` cannot be resolved: see `reason`
  };
  Kind kind = Kind::NotFound;
  std::filesystem::path path;
  std::string reason;

  // The text for a person, with what was tried; paths escaped for a
  // terminal.
  std::string describe() const;
};

// Returns the helper: `named` when given, else "quillon-filter" in
// `tool_dir` (the folder of the tool that asks), else the first executable
// "quillon-filter" on PATH. It is never run. Fails with what was tried, or
// with the path that cannot be resolved.
[[nodiscard]] std::expected<HelperLocation, HelperLocationError> locate_helper(
    const std::optional<std::filesystem::path>& named, const std::filesystem::path& tool_dir,
    const FileSystemCalls& calls = kRealFileSystemCalls);

}  // namespace qf::check
