// What the installed helper really reads and writes: which configuration
// file it takes (the first of its candidates that its user can read as
// UTF-8 text, its own folder being the folder of its real executable), and
// whether that user can read the configuration and write the log. The
// helper says nothing when its files fail it: a configuration it cannot
// read is passed over, a log it cannot open loses every line. These checks
// look at the installation as that helper, run by that user, would, and
// never change anything.
//
// Runs on one thread. run_check may fork a child that drops to the
// helper's user (only when run as root); everything else only reads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/src/fileio/file_io.h"
#include "src/preview/config_check.h"

namespace qf::preview {

// Where a helper binary lies and what it takes for its program folder.
struct HelperLocation {
  std::filesystem::path path;            // as named or found
  std::filesystem::path executable;      // every symbolic link resolved
  std::filesystem::path program_folder;  // the folder of `executable`
};

// Returns the helper to check: `named` when given, else "quillon-filter" in
// `preview_dir`, else the first executable "quillon-filter" on PATH. Its
// program folder is the folder of the real executable, as the running
// helper finds its own. Fails with what was tried.
[[nodiscard]] std::expected<HelperLocation, std::string> locate_helper(
    const std::optional<std::filesystem::path>& named, const std::filesystem::path& preview_dir);

// A user the helper may run as.
struct HelperUser {
  std::string name;        // login name, or the number when there is none
  uid_t uid = 0;
  gid_t gid = 0;           // primary group
  std::string group_name;  // its name, or the number
  std::vector<gid_t> groups;  // every group the user is in, `gid` included
};

// Returns the user of that login name (or number). Fails when there is none.
[[nodiscard]] std::expected<HelperUser, std::string> find_user(std::string_view name);

// Returns the user of `uid`; without an account, one named by the number
// whose only group is `fallback_gid`.
HelperUser find_user_by_id(uid_t uid, gid_t fallback_gid);

// True when the permission bits of `info` let `user` do all of `mode`
// (R_OK, W_OK, X_OK, as for access(2)): owner bits for the owner, group
// bits for a member of the group, the others' bits for anyone else.
bool bits_allow(const struct stat& info, const HelperUser& user, int mode);

// The seam through which a check asks what the user may do. Each call
// returns 0 or the errno the user would meet (ENOENT, EACCES, ENOTDIR...).
class AccessProbe {
 public:
  virtual ~AccessProbe() = default;
  // Whether the user may reach `path` and do `mode` to it (F_OK: reach it).
  virtual int access(const std::filesystem::path& path, int mode) const = 0;
  // File information as the user sees it, links followed.
  virtual int stat(const std::filesystem::path& path, struct stat& info) const = 0;
  // The whole file, read with the user's rights.
  virtual std::expected<std::string, FileError> read(const std::filesystem::path& path) const = 0;
};

// Asks the system with the process's own rights.
class ProcessProbe final : public AccessProbe {
 public:
  int access(const std::filesystem::path& path, int mode) const override;
  int stat(const std::filesystem::path& path, struct stat& info) const override;
  std::expected<std::string, FileError> read(const std::filesystem::path& path) const override;
};

// Works the rights of `user` out from the owners and permission bits of
// the path and every folder on the way to it, with symbolic links
// resolved; ACLs and read-only mounts are not seen. Contents are read with
// the process's rights once the bits allow the user to read.
class ComputedProbe final : public AccessProbe {
 public:
  explicit ComputedProbe(HelperUser user) : user_(std::move(user)) {}
  int access(const std::filesystem::path& path, int mode) const override;
  int stat(const std::filesystem::path& path, struct stat& info) const override;
  std::expected<std::string, FileError> read(const std::filesystem::path& path) const override;

 private:
  HelperUser user_;
};

// What the checks made as the helper's user start from.
struct UserCheckRequest {
  std::filesystem::path config;  // the configuration being checked, as named
  std::optional<std::pair<dev_t, ino_t>> config_id;  // its device and inode, if known
  std::vector<std::filesystem::path> candidates;     // in the helper's order; empty: not checked
  std::optional<std::filesystem::path> log_file;     // nullopt: not checked
  bool log_dir_set = false;                          // the log folder comes from log_dir
  HelperUser user;
};

// Makes the checks through `probe`: which candidate the helper takes and
// whether it is `config`; whether the user can read `config`; whether the
// user can append to the log file or create it (and its folder). Returns
// notes and warnings in that order, each warning with the fix.
std::vector<Finding> check_as_user(const UserCheckRequest& request, const AccessProbe& probe);

// One run of "--check".
struct CheckRequest {
  std::filesystem::path config;
  std::optional<std::filesystem::path> helper;  // --helper
  std::filesystem::path preview_dir;            // where the preview program lies
  std::optional<std::string> user;              // --user
};

struct CheckOutcome {
  std::string report;  // for standard output
  std::optional<std::string> usage_error;  // the request cannot be carried out
  int status = 0;  // 0 no warning, 1 warnings, 2 unreadable configuration or usage error
};

// Checks the configuration text, then the installation: the helper's
// candidates and the user's rights, as that user (in a child that drops
// to the user when run as root, else from the permission bits, unless the
// user is the process's own).
CheckOutcome run_check(const CheckRequest& request);

}  // namespace qf::preview
