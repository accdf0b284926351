// What a user may do to a path: a model of the permission bits, and the
// seam through which the checks ask (the system with the process's own
// rights, or the bits worked out for another user).
//
// The probes only read; safe to call from any thread.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "shared/src/fileio/file_io.h"
#include "src/check/helper_user.h"

namespace qf::check {

// True when the permission bits of `info` let `user` do all of `mode`
// (R_OK, W_OK, X_OK, as for access(2)): owner bits for the owner, group
// bits for a member of the group, the others' bits for anyone else.
bool bits_allow(const struct stat& info, const HelperUser& user, int mode);

// Returns the folders on the way to `path` (made absolute and normal), from
// the root down, `path` itself left out.
std::vector<std::filesystem::path> folders_on_the_way(const std::filesystem::path& path);

// The seam through which a check asks what the user may do. Each call
// returns 0 or the errno the user would meet (ENOENT, EACCES, ENOTDIR...).
class AccessProbe {
 public:
  virtual ~AccessProbe() = default;
  // Whether the user may reach `path` and do `mode` to it (F_OK: reach it).
  virtual int access(const std::filesystem::path& path, int mode) const = 0;
  // File information as the user sees it, links followed.
  virtual int stat(const std::filesystem::path& path, struct stat& info) const = 0;
  // The whole file, read with the user's rights and refused as the
  // helper's configuration read refuses it (not a regular file, or over
  // kConfigFileSizeLimit).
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

}  // namespace qf::check
