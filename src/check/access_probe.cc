#include "src/check/access_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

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

int user_access(const FileSystemCalls& calls, const fs::path& path, int mode) {
  if (calls.faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return 0;
  if (errno != ENOSYS) return errno;
  // Before faccessat2 (Linux 5.8) access(2) is the nearest answer: the
  // check runs with equal real and effective IDs.
  return ::access(path.c_str(), mode) == 0 ? 0 : errno;
}

int user_stat(const FileSystemCalls& calls, const fs::path& path, struct stat& info) {
  return calls.stat(path.c_str(), &info) == 0 ? 0 : errno;
}

namespace {

// The object whose user the computed table answers for on this thread.
thread_local const ComputedUserCalls* t_computed = nullptr;

// 0 when the bits let the user reach `path` and do `mode` to it, else the
// errno the user would meet.
int computed_access(const HelperUser& user, const char* path, int mode) {
  std::error_code error;
  fs::path real = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) real = path;
  for (const fs::path& folder : folders_on_the_way(real)) {
    struct stat info {};
    if (kRealFileSystemCalls.stat(folder.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    if (!bits_allow(info, user, X_OK)) return EACCES;
  }
  struct stat info {};
  if (kRealFileSystemCalls.stat(real.c_str(), &info) != 0) return errno;
  if (mode != F_OK && !bits_allow(info, user, mode)) return EACCES;
  return 0;
}

// -1 with errno set when the thread's user may not do `mode` to `path`.
int refused(const char* path, int mode) {
  if (t_computed == nullptr) return 0;
  if (const int error = computed_access(t_computed->user(), path, mode); error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

int mode_of_open(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      return W_OK;
    case O_RDWR:
      return R_OK | W_OK;
    default:
      return (flags & O_PATH) != 0 ? F_OK : R_OK;
  }
}

FileSystemCalls computed_table() {
  FileSystemCalls table = kRealFileSystemCalls;
  table.open = [](const char* path, int flags, mode_t mode) {
    if (refused(path, mode_of_open(flags)) != 0) return -1;
    return kRealFileSystemCalls.open(path, flags, mode);
  };
  table.stat = [](const char* path, struct stat* info) {
    if (refused(path, F_OK) != 0) return -1;
    return kRealFileSystemCalls.stat(path, info);
  };
  table.faccessat = [](int dir_fd, const char* path, int mode, int flags) {
    // The checks name every path from the working directory.
    if (dir_fd != AT_FDCWD) return kRealFileSystemCalls.faccessat(dir_fd, path, mode, flags);
    return refused(path, mode);
  };
  return table;
}

const FileSystemCalls kComputedCalls = computed_table();

}  // namespace

ComputedUserCalls::ComputedUserCalls(HelperUser user)
    : user_(std::move(user)), previous_(std::exchange(t_computed, this)) {}

ComputedUserCalls::~ComputedUserCalls() { t_computed = previous_; }

const FileSystemCalls& ComputedUserCalls::calls() const { return kComputedCalls; }

}  // namespace qf::check
