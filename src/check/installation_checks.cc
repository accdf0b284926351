#include "src/check/installation_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "shared/src/fileio/file_io.h"
#include "shared/src/text/text.h"

namespace qf::check {
namespace {

namespace fs = std::filesystem;

std::string describe_errno(int error) { return FileError::from_errno(error).describe(); }

std::string mode_letters(int mode) {
  std::string letters;
  if (mode & R_OK) letters += 'r';
  if (mode & W_OK) letters += 'w';
  if (mode & X_OK) letters += 'x';
  return letters;
}

// The command that gives `user` the `mode` rights on `path` with the least
// change: a bit for its owner or group, else the file itself.
std::string fix_for(const fs::path& path, int mode, const HelperUser& user, int error) {
  if (error == EROFS) return "the file system is mounted read-only; choose a folder on another";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "make " + shell_word(path) + " reachable";
  if (bits_allow(info, user, mode)) {
    return "the permission bits allow it, so an ACL or a security module does not: see "
           "getfacl " + shell_word(path);
  }
  const std::string letters = mode_letters(mode);
  const std::string word = shell_word(path);
  if (info.st_uid == user.uid) return "chmod u+" + letters + " " + word;
  if (std::find(user.groups.begin(), user.groups.end(), info.st_gid) != user.groups.end()) {
    return "chmod g+" + letters + " " + word;
  }
  std::string fix = "chown " + user.name + " " + word;
  struct stat as_owned = info;
  as_owned.st_uid = user.uid;
  if (!bits_allow(as_owned, user, mode)) fix += " && chmod u+" + letters + " " + word;
  return fix;
}

// The first folder on the way to `path` that the user may not search.
std::optional<fs::path> blocked_folder(const fs::path& path, const AccessProbe& probe) {
  for (const fs::path& folder : folders_on_the_way(path)) {
    if (probe.access(folder, X_OK) != 0) return folder;
  }
  return std::nullopt;
}

// Why the user cannot do `mode` to `path`, with the fix, as the end of a
// warning.
std::string denied(const fs::path& path, int mode, int error, const HelperUser& user,
                   const AccessProbe& probe) {
  if (auto folder = blocked_folder(path, probe)) {
    return user.name + " may not enter " + shell_word(*folder) + " on the way; fix: " +
           fix_for(*folder, X_OK, user, EACCES);
  }
  return describe_errno(error) + "; fix: " + fix_for(path, mode, user, error);
}

void check_candidates(const UserCheckRequest& request, const AccessProbe& probe,
                      std::vector<Finding>& out) {
  const std::string& user = request.user.name;
  out.push_back(note("the helper looks for its configuration in these places, in order:"));
  std::optional<fs::path> used;
  std::optional<std::pair<dev_t, ino_t>> used_id;
  for (std::size_t i = 0; i < request.candidates.size(); ++i) {
    const fs::path& candidate = request.candidates[i];
    std::string line = "  " + std::to_string(i + 1) + ". " + candidate.string();
    if (candidate.is_relative()) {
      std::error_code error;
      line += " (a relative name, looked up in the mail server's working directory; here in " +
              fs::current_path(error).string() + ")";
    }
    line += ": ";
    struct stat info {};
    if (used) {
      line += "not looked at";
    } else if (const int error = probe.stat(candidate, info); error == ENOENT) {
      line += "missing";
    } else if (error != 0) {
      line += user + " cannot reach it (" + describe_errno(error) + ")";
    } else if (S_ISDIR(info.st_mode)) {
      line += "a folder, passed over";
    } else if (auto content = probe.read(candidate); !content) {
      line += user + " cannot read it (" + content.error().describe() + "), passed over";
    } else if (auto valid = validate_utf8(*content); !valid) {
      line += "not UTF-8 text, passed over";
    } else {
      line += "used";
      used = candidate;
      used_id = std::pair(info.st_dev, info.st_ino);
    }
    out.push_back(note(std::move(line)));
  }

  if (!used) {
    out.push_back(warning(request.config,
                          "the helper reads no configuration file at all (none of the places it "
                          "looks holds one " + user + " can read), so it runs with its defaults, "
                          "not with this file"));
  } else if (!request.config_id || *request.config_id != *used_id) {
    out.push_back(warning(request.config, "the helper reads " + used->string() +
                                              ", not this file: changes here do not reach it"));
  } else {
    out.push_back(note("the helper reads this file", request.config.string()));
  }
}

void check_config_readable(const UserCheckRequest& request, const AccessProbe& probe,
                           std::vector<Finding>& out) {
  if (auto content = probe.read(request.config); !content) {
    // A refusal of the read itself (a FIFO, a file over the size limit) has
    // no OS error: its description says why.
    const int error = content.error().os_error;
    out.push_back(warning(request.config,
                          request.user.name + " cannot read this file: the helper would pass it "
                          "over: " + (error != 0 ? denied(request.config, R_OK, error,
                                                          request.user, probe)
                                                 : content.error().describe())));
  }
}

// The nearest folder at or above `path` that exists for the user.
std::optional<std::pair<fs::path, struct stat>> nearest_existing(const fs::path& path,
                                                                 const AccessProbe& probe) {
  std::error_code error;
  fs::path at = fs::absolute(path, error).lexically_normal();
  while (true) {
    struct stat info {};
    if (probe.stat(at, info) == 0) return std::pair(at, info);
    if (at == at.root_path() || !at.has_parent_path()) return std::nullopt;
    at = at.parent_path();
  }
}

void check_log(const UserCheckRequest& request, const AccessProbe& probe,
               std::vector<Finding>& out) {
  const HelperUser& user = request.user;
  if (!request.log_file) return;
  const fs::path& file = *request.log_file;
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const std::string origin = request.log_dir_set ? " (log_dir)" : " (the helper's own folder)";
  const std::string nothing_logged = "the helper cannot open its log, and nothing is logged";

  struct stat folder_info {};
  const int folder_error = probe.stat(folder, folder_info);
  if (folder_error == ENOENT) {
    const auto existing = nearest_existing(folder, probe);
    if (!existing) {
      out.push_back(warning(folder, "the log folder" + origin + " does not exist, and " +
                                        user.name + " can reach no folder above it: " +
                                        nothing_logged));
    } else if (!S_ISDIR(existing->second.st_mode)) {
      out.push_back(warning(folder, "the log folder" + origin + " cannot be created: " +
                                        existing->first.string() + " is a file: " +
                                        nothing_logged));
    } else if (const int error = probe.access(existing->first, W_OK | X_OK); error != 0) {
      out.push_back(warning(folder, "the log folder" + origin + " does not exist, and " +
                                        user.name + " may not create it in " +
                                        existing->first.string() + " (" + describe_errno(error) +
                                        "): " + nothing_logged + "; fix: install -d -o " +
                                        user.name + " -g " + user.group_name + " " +
                                        shell_word(folder)));
    } else {
      out.push_back(note("the log folder" + origin + " does not exist yet; the helper creates "
                         "it and " + file.filename().string() + " in it",
                         folder.string()));
    }
    return;
  }
  if (folder_error != 0) {
    out.push_back(warning(folder, user.name + " cannot reach the log folder" + origin + ": " +
                                      nothing_logged + ": " +
                                      denied(folder, X_OK, folder_error, user, probe)));
    return;
  }
  if (!S_ISDIR(folder_info.st_mode)) {
    out.push_back(warning(folder, std::string(request.log_dir_set ? "log_dir names" : "this is") +
                                      " a file, not a folder: " + nothing_logged));
    return;
  }

  struct stat file_info {};
  const int file_error = probe.stat(file, file_info);
  if (file_error == 0 && S_ISDIR(file_info.st_mode)) {
    out.push_back(warning(file, "is a folder, not a log file: " + nothing_logged));
  } else if (file_error == 0) {
    if (const int error = probe.access(file, W_OK); error != 0) {
      out.push_back(warning(file, user.name + " may not append to the log: " + nothing_logged +
                                      ": " + describe_errno(error) + "; fix: " +
                                      fix_for(file, W_OK, user, error)));
    } else {
      out.push_back(note(user.name + " may append to the log", file.string()));
    }
  } else if (file_error == ENOENT) {
    if (const int error = probe.access(folder, W_OK | X_OK); error != 0) {
      out.push_back(warning(folder, user.name + " may not create " + file.filename().string() +
                                        " in the log folder" + origin + ": " + nothing_logged +
                                        ": " + describe_errno(error) + "; fix: " +
                                        fix_for(folder, W_OK | X_OK, user, error)));
    } else {
      out.push_back(note("the log does not exist yet; " + user.name + " may create it",
                         file.string()));
    }
  } else {
    out.push_back(warning(file, user.name + " cannot reach the log: " + nothing_logged + ": " +
                                    denied(file, W_OK, file_error, user, probe)));
  }
}

}  // namespace

std::vector<Finding> check_as_user(const UserCheckRequest& request, const AccessProbe& probe) {
  std::vector<Finding> out;
  if (!request.candidates.empty()) check_candidates(request, probe, out);
  check_config_readable(request, probe, out);
  check_log(request, probe, out);
  return out;
}

}  // namespace qf::check
