/*
 * Picks one helper binary and works out the real folder it lies in. locate_helper takes a
 * candidate from find_helper, then resolves its links. The probes go through the FileSystemCalls
 * table, while fs::canonical asks the real file system directly. Failures travel up as
 * HelperLocationError values and become text only in describe().
 */
#include "src/check/helper_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "shared/src/text/text.h"
#include "src/check/access_probe.h"

namespace qf::check {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHelperName = "quillon-filter";

// A directory that may be searched passes an X_OK test too, so the file type is checked as well.
bool is_executable_file(const fs::path& path, const FileSystemCalls& calls) {
  struct stat info {};
  return user_stat(calls, path, info) == 0 && S_ISREG(info.st_mode) &&
         user_access(calls, path, X_OK) == 0;
}

std::optional<fs::path> find_on_path(std::string_view name, const FileSystemCalls& calls) {
  const char* path = std::getenv("PATH");
  // The default list serves only an unset PATH; a PATH set to nothing is one empty entry.
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = folders.find(':');
    // Without a colon left, `colon` is npos and substr takes the whole rest: "/a::/b" gives "/a",
    // "" and "/b", then the loop ends.
    const std::string_view folder = folders.substr(0, colon);
    // An empty entry stands for the working directory.
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
    if (is_executable_file(candidate, calls)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

std::expected<fs::path, HelperLocationError> find_helper(const std::optional<fs::path>& named,
                                                         const fs::path& program_dir,
                                                         const FileSystemCalls& calls) {
  using Kind = HelperLocationError::Kind;
  // A named path that fails ends the search, so a mistyped name is reported rather than hidden by
  // another helper found elsewhere.
  if (named) {
    if (is_executable_file(*named, calls)) return *named;
    return std::unexpected(HelperLocationError{Kind::NotExecutable, *named, ""});
  }
  if (const fs::path beside = program_dir / kHelperName; is_executable_file(beside, calls)) {
    return beside;
  }
  if (auto on_path = find_on_path(kHelperName, calls)) return *on_path;
  return std::unexpected(HelperLocationError{Kind::NotFound, program_dir, ""});
}

}  // namespace

std::string HelperLocationError::describe() const {
  const std::string shown = escaped_text(path.string(), EscapeFor::Terminal);
  switch (kind) {
    case Kind::NotExecutable:
      return shown + " is not an executable file";
    case Kind::NotFound:
      return "no " + std::string(kHelperName) + " beside " + shown +
             " nor on PATH; name it with --helper PATH";
    case Kind::CannotResolve:
      return "cannot resolve " + shown + ": " + reason;
  }
  return shown;
}

std::expected<HelperLocation, HelperLocationError> locate_helper(
    const std::optional<fs::path>& named, const fs::path& tool_dir,
    const FileSystemCalls& calls) {
  auto path = find_helper(named, tool_dir, calls);
  if (!path) return std::unexpected(path.error());
  // With an error code canonical reports a failure here, such as a file removed since the probe,
  // instead of throwing.
  std::error_code error;
  // The running helper's own path comes with every link resolved, so its
  // folder is the real executable's.
  fs::path executable = fs::canonical(*path, error);
  if (error) {
    return std::unexpected(
        HelperLocationError{HelperLocationError::Kind::CannotResolve, *path, error.message()});
  }
  // Taken before `executable` is moved from below.
  fs::path folder = executable.parent_path();
  return HelperLocation{*path, std::move(executable), std::move(folder)};
}

}  // namespace qf::check
