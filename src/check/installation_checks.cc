#include "src/check/installation_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "shared/src/config/config_file.h"
#include "shared/src/fileio/file_io.h"
#include "shared/src/text/text.h"
#include "src/check/access_probe.h"
#include "src/check/value_checks.h"
#include "src/settings/helper_files.h"
#include "src/settings/setting_table.h"

namespace qf::check {
namespace {

std::string_view log_dir_key() { return setting_info(SettingKey::LogDir).key; }


namespace fs = std::filesystem;

std::string describe_errno(int error) { return FileError::from_errno(error).describe(); }

// A path as a terminal may show it: a name made by someone else may hold
// control characters.
std::string shown_path(const fs::path& path) {
  return escaped_text(path.string(), EscapeFor::Terminal);
}

// A path as one word of a fix to type, escaped as shown_path escapes.
std::string fix_word(const fs::path& path) {
  return escaped_text(shell_word(path), EscapeFor::Terminal);
}

std::string mode_letters(int mode) {
  std::string letters;
  if (mode & R_OK) letters += 'r';
  if (mode & W_OK) letters += 'w';
  if (mode & X_OK) letters += 'x';
  return letters;
}

// The command that gives `user` the `mode` rights on `path` with the least
// change: a bit for its owner or group, else the file itself.
std::string fix_for(const fs::path& path, int mode, const HelperUser& user, int error,
                    const FileSystemCalls& calls) {
  if (error == EROFS) return "the file system is mounted read-only; choose a folder on another";
  struct stat info {};
  if (user_stat(calls, path, info) != 0) return "make " + fix_word(path) + " reachable";
  if (bits_allow(info, user, mode)) {
    return "the permission bits allow it, so an ACL or a security module does not: see "
           "getfacl " + fix_word(path);
  }
  const std::string letters = mode_letters(mode);
  const std::string word = fix_word(path);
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
std::optional<fs::path> blocked_folder(const fs::path& path, const FileSystemCalls& calls) {
  for (const fs::path& folder : folders_on_the_way(path)) {
    if (user_access(calls, folder, X_OK) != 0) return folder;
  }
  return std::nullopt;
}

// Why the user cannot do `mode` to `path`, with the fix, as the end of a
// warning.
std::string denied(const fs::path& path, int mode, int error, const HelperUser& user,
                   const FileSystemCalls& calls) {
  if (auto folder = blocked_folder(path, calls)) {
    return user.name + " may not enter " + fix_word(*folder) + " on the way; fix: " +
           fix_for(*folder, X_OK, user, EACCES, calls);
  }
  return describe_errno(error) + "; fix: " + fix_for(path, mode, user, error, calls);
}

// What the candidate list says of a candidate the walk passed over or
// took.
std::string verdict_text(const CandidateLook& look, const std::string& user) {
  switch (look.verdict) {
    case CandidateVerdict::Read:
      return "used";
    case CandidateVerdict::NotLookedAt:
      return "not looked at";
    case CandidateVerdict::Missing:
      return "missing";
    case CandidateVerdict::NotUtf8:
      return "not UTF-8 text, passed over";
    case CandidateVerdict::Unreadable:
      if (look.error && look.error->kind == ConfigReadError::Kind::IsFolder) {
        return "a folder, passed over";
      }
      [[fallthrough]];
    case CandidateVerdict::OverLimit:
      break;
  }
  const std::string why = look.error ? look.error->file_error.describe() : "";
  return user + " cannot read it (" + why + "), passed over";
}

void check_candidates(const UserCheckRequest& request, const FileSystemCalls& calls,
                      std::vector<Finding>& out) {
  out.push_back(note("the helper looks for its configuration in these places, in order:"));
  const ConfigChoice choice = choose_config_file(request.candidates, calls);
  for (std::size_t i = 0; i < choice.candidates.size(); ++i) {
    const CandidateLook& look = choice.candidates[i];
    std::string line = "  " + std::to_string(i + 1) + ". " + shown_path(look.path);
    if (look.path.is_relative()) {
      std::error_code error;
      line += " (a relative name, looked up in the mail server's working directory; here in " +
              shown_path(fs::current_path(error)) + ")";
    }
    out.push_back(note(line + ": " + verdict_text(look, request.user.name)));
  }

  if (!choice.taken) {
    out.push_back(warning(request.config,
                          "the helper reads no configuration file at all (none of the places it "
                          "looks holds one " + request.user.name + " can read), so it runs with "
                          "its defaults, not with this file"));
  } else if (!request.config_id ||
             *request.config_id != std::pair(choice.device, choice.inode)) {
    out.push_back(warning(request.config,
                          "the helper reads " + shown_path(choice.candidates[*choice.taken].path) +
                              ", not this file: changes here do not reach it"));
  } else {
    out.push_back(note("the helper reads this file", request.config.string()));
  }
}

void check_config_readable(const UserCheckRequest& request, const FileSystemCalls& calls,
                           std::vector<Finding>& out) {
  if (auto content = read_whole_file(request.config.string(), kConfigFileSizeLimit, calls);
      !content) {
    // A refusal of the read itself (a FIFO, a file over the size limit) has
    // no OS error: its description says why.
    const int error = content.error().os_error;
    out.push_back(warning(request.config,
                          request.user.name + " cannot read this file: the helper would pass it "
                          "over: " + (error != 0 ? denied(request.config, R_OK, error,
                                                          request.user, calls)
                                                 : content.error().describe())));
  }
}

// The nearest folder at or above `path` that exists for the user.
std::optional<std::pair<fs::path, struct stat>> nearest_existing(const fs::path& path,
                                                                 const FileSystemCalls& calls) {
  std::error_code error;
  fs::path at = fs::absolute(path, error).lexically_normal();
  while (true) {
    struct stat info {};
    if (user_stat(calls, at, info) == 0) return std::pair(at, info);
    if (at == at.root_path() || !at.has_parent_path()) return std::nullopt;
    at = at.parent_path();
  }
}

// Who besides `user` may write the file or folder of `info`, as text
// ("its owner alice, group adm, every user"), or nothing. Root is not
// counted: it may write anything anyway. A group counts unless it is the
// user's own primary group; ACLs are not seen.
std::optional<std::string> other_writers(const struct stat& info, const HelperUser& user) {
  std::vector<std::string> who;
  if (info.st_uid != user.uid && info.st_uid != 0) {
    // An owner may change the bits at will.
    who.push_back("its owner " + find_user_by_id(info.st_uid, info.st_gid).name);
  }
  if ((info.st_mode & S_IWGRP) != 0 && info.st_gid != user.gid) {
    who.push_back("group " + group_name_of(info.st_gid));
  }
  if ((info.st_mode & S_IWOTH) != 0) who.push_back("every user");
  if (who.empty()) return std::nullopt;
  std::string text = who.front();
  for (std::size_t i = 1; i < who.size(); ++i) text += ", " + who[i];
  return text;
}

// The fix for other_writers: the helper's user as owner, write for it alone.
std::string writers_fix(const fs::path& path, const struct stat& info, const HelperUser& user) {
  std::string fix;
  if (info.st_uid != user.uid && info.st_uid != 0) {
    fix = "chown " + user.name + " " + fix_word(path) + " && ";
  }
  const bool group = (info.st_mode & S_IWGRP) != 0 && info.st_gid != user.gid;
  const bool others = (info.st_mode & S_IWOTH) != 0;
  if (group || others) {
    fix += std::string("chmod ") + (group && others ? "go" : group ? "g" : "o") + "-w " +
           fix_word(path);
  } else if (!fix.empty()) {
    fix.resize(fix.size() - 4);
  }
  return fix;
}

// The kernel settings that keep a folder others may write from leading a
// root helper to files of theirs choosing: with protected_hardlinks at 0 a
// user may hard-link any file into the queue, which the helper then
// rewrites in place (a file of two links is rewritten where it lies); with
// protected_symlinks at 0 root follows any user's link in a sticky folder
// every user may write.
struct LinkProtection {
  std::string_view name;  // the file under the sysctl folder
  std::string_view risk;
};
constexpr LinkProtection kLinkProtections[] = {
    {"protected_hardlinks",
     "a local user who may write the queue folder can hard-link any file there, even one only "
     "root may read, and the helper rewrites that file in place"},
    {"protected_symlinks",
     "in a sticky folder every user may write, the helper follows any user's symbolic link to "
     "a file of their choosing"},
};

// A sysctl file holds a number and an LF; anything longer is no setting.
constexpr std::size_t kSysctlFileLimit = 64;

void check_link_protection(const UserCheckRequest& request, const FileSystemCalls& calls,
                           std::vector<Finding>& out) {
  if (request.user.uid != 0) return;
  for (const LinkProtection& setting : kLinkProtections) {
    const fs::path file = request.sysctl_folder / setting.name;
    const auto value = read_whole_file(file.string(), kSysctlFileLimit, calls);
    // A kernel without the setting, or a proc file system out of reach:
    // nothing to say.
    if (!value || trim_white_space(*value) != "0") continue;
    const std::string key = "fs." + std::string(setting.name);
    out.push_back(warning("", key + " is 0 and the helper runs as root: " +
                                  std::string(setting.risk) + "; fix: sysctl -w " + key +
                                  "=1 (and keep it in /etc/sysctl.d), or run the helper as a "
                                  "user of its own"));
  }
}
// The command that makes the log folder `folder` for `user`. A folder
// that starts with "~" is no home folder to the helper (a shell alone
// expands it), so log_dir must name the real folder first.
std::string make_log_folder(const HelperUser& user, const fs::path& folder) {
  std::string target = fix_word(folder);
  std::string first;
  if (folder.string().starts_with('~')) {
    const std::optional<HomeExpansion> home = expand_home(folder.string());
    if (!home) {
      return "write " + std::string(log_dir_key()) + " as a full path (\"~\" is not expanded)";
    }
    first = "set " + std::string(log_dir_key()) + "=" + fix_word(home->path) +
            " (\"~\" is not expanded), then ";
    target = fix_word(home->path);
  }
  return first + "install -d -o " + user.name + " -g " + user.group_name + " " + target;
}


void check_log(const UserCheckRequest& request, const FileSystemCalls& calls,
               std::vector<Finding>& out) {
  const HelperUser& user = request.user;
  if (!request.log_file) return;
  const fs::path& file = *request.log_file;
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const std::string origin = request.log_dir_set ? " (log_dir)" : " (the helper's own folder)";
  const std::string nothing_logged = "the helper cannot open its log, and nothing is logged";

  struct stat folder_info {};
  const int folder_error = user_stat(calls, folder, folder_info);
  if (folder_error == ENOENT) {
    const auto existing = nearest_existing(folder, calls);
    if (!existing) {
      out.push_back(warning(folder, "the log folder" + origin + " does not exist, and " +
                                        user.name + " can reach no folder above it: " +
                                        nothing_logged));
    } else if (!S_ISDIR(existing->second.st_mode)) {
      out.push_back(warning(folder, "the log folder" + origin + " cannot be created: " +
                                        shown_path(existing->first) + " is a file: " +
                                        nothing_logged));
    } else if (const int error = user_access(calls, existing->first, W_OK | X_OK); error != 0) {
      out.push_back(warning(folder, "the log folder" + origin + " does not exist, and " +
                                        user.name + " may not create it in " +
                                        shown_path(existing->first) + " (" + describe_errno(error) +
                                        "): " + nothing_logged + "; fix: " +
                                        make_log_folder(user, folder)));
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
                                      denied(folder, X_OK, folder_error, user, calls)));
    return;
  }
  if (!S_ISDIR(folder_info.st_mode)) {
    const std::string subject =
        request.log_dir_set ? std::string(log_dir_key()) + " names" : std::string("this is");
    out.push_back(warning(folder, subject +
                                      " a file, not a folder: " + nothing_logged));
    return;
  }
  if (auto who = other_writers(folder_info, user)) {
    out.push_back(warning(folder, "others than " + user.name + " may write the log folder" +
                                      origin + " (" + *who + "): any of them can put a file or "
                                      "a link of their own at " + std::string(kLogFileName) +
                                      " (after a rotation, say), and the helper writes its lines "
                                      "there; fix: " + writers_fix(folder, folder_info, user)));
  }

  struct stat file_info {};
  const int file_error = user_stat(calls, file, file_info);
  if (file_error == 0 && S_ISDIR(file_info.st_mode)) {
    out.push_back(warning(file, "is a folder, not a log file: " + nothing_logged));
  } else if (file_error == 0) {
    if (auto who = other_writers(file_info, user)) {
      out.push_back(warning(file, "others than " + user.name + " may write the log (" + *who +
                                      "): any of them can add lines the helper never wrote, or "
                                      "empty it; fix: " + writers_fix(file, file_info, user)));
    }
    if (const int error = user_access(calls, file, W_OK); error != 0 && file_info.st_uid == 0 &&
                                                           user.uid != 0) {
      // The helper run by hand as root (`quillon-filter --version` starts
      // it) creates its log as root, and from then on its user logs nothing.
      out.push_back(warning(file, "the log belongs to root, so " + user.name + " may not append "
                                  "to it: " + nothing_logged + "; root made it by running the "
                                  "helper by hand (it takes no arguments: even --version starts "
                                  "it); fix: chown " + user.name + ":" + user.group_name + " " +
                                  fix_word(file)));
    } else if (error != 0) {
      out.push_back(warning(file, user.name + " may not append to the log: " + nothing_logged +
                                      ": " + describe_errno(error) + "; fix: " +
                                      fix_for(file, W_OK, user, error, calls)));
    } else {
      out.push_back(note(user.name + " may append to the log", file.string()));
    }
  } else if (file_error == ENOENT) {
    if (const int error = user_access(calls, folder, W_OK | X_OK); error != 0) {
      out.push_back(warning(folder, user.name + " may not create " + file.filename().string() +
                                        " in the log folder" + origin + ": " + nothing_logged +
                                        ": " + describe_errno(error) + "; fix: " +
                                        fix_for(folder, W_OK | X_OK, user, error, calls)));
    } else {
      out.push_back(note("the log does not exist yet; " + user.name + " may create it",
                         file.string()));
    }
  } else {
    out.push_back(warning(file, user.name + " cannot reach the log: " + nothing_logged + ": " +
                                    denied(file, W_OK, file_error, user, calls)));
  }
}

}  // namespace

std::vector<Finding> check_as_user(const UserCheckRequest& request, const FileSystemCalls& calls) {
  std::vector<Finding> out;
  if (!request.candidates.empty()) check_candidates(request, calls, out);
  check_config_readable(request, calls, out);
  check_log(request, calls, out);
  check_link_protection(request, calls, out);
  return out;
}

}  // namespace qf::check
