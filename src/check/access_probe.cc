#include "src/check/access_probe.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "shared/src/config/config_file.h"

namespace qf::check {

namespace fs = std::filesystem;

bool bits_allow(const struct stat& info, const HelperUser& user, int mode) {
  if (user.uid == 0) {
    // Root passes every check but execution, which needs some x bit.
    return (mode & X_OK) == 0 || S_ISDIR(info.st_mode) || (info.st_mode & 0111) != 0;
  }
  unsigned bits = info.st_mode & 07;
  if (info.st_uid == user.uid) {
    bits = (info.st_mode >> 6) & 07;
  } else if (std::find(user.groups.begin(), user.groups.end(), info.st_gid) !=
             user.groups.end()) {
    bits = (info.st_mode >> 3) & 07;
  }
  return ((mode & R_OK) == 0 || (bits & 04) != 0) && ((mode & W_OK) == 0 || (bits & 02) != 0) &&
         ((mode & X_OK) == 0 || (bits & 01) != 0);
}

std::vector<fs::path> folders_on_the_way(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  absolute = absolute.lexically_normal();
  std::vector<fs::path> folders;
  fs::path prefix;
  for (auto part = absolute.begin(); part != absolute.end(); ++part) {
    if (std::next(part) == absolute.end()) break;
    prefix /= *part;
    folders.push_back(prefix);
  }
  return folders;
}

int ProcessProbe::access(const fs::path& path, int mode) const {
  return ::access(path.c_str(), mode) == 0 ? 0 : errno;
}

int ProcessProbe::stat(const fs::path& path, struct stat& info) const {
  return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

std::expected<std::string, FileError> ProcessProbe::read(const fs::path& path) const {
  return read_whole_file(path.string(), kConfigFileSizeLimit);
}

int ComputedProbe::access(const fs::path& path, int mode) const {
  std::error_code error;
  fs::path real = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) real = path;
  for (const fs::path& folder : folders_on_the_way(real)) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    if (!bits_allow(info, user_, X_OK)) return EACCES;
  }
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0) return errno;
  if (mode != F_OK && !bits_allow(info, user_, mode)) return EACCES;
  return 0;
}

int ComputedProbe::stat(const fs::path& path, struct stat& info) const {
  if (const int error = access(path, F_OK); error != 0) return error;
  return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

std::expected<std::string, FileError> ComputedProbe::read(const fs::path& path) const {
  if (const int error = access(path, R_OK); error != 0) {
    return std::unexpected(FileError::from_errno(error));
  }
  return read_whole_file(path.string(), kConfigFileSizeLimit);
}

}  // namespace qf::check
