/*
 * Reports whether the mail server's helper, running as its own user, reads the given configuration
 * file and can write its log. run_check checks the file's text, locates the helper and chooses the
 * user, then hands over to check_installation. That function picks a probe: this process's own
 * rights, a forked child that has become the user, or a computation from permission bits.
 * check_as_user runs the same checks through whichever probe it gets, and the findings come back
 * as one ordered list whose warnings set the exit status.
 */
#include "src/preview/effective_config.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "shared/src/config/config_file.h"
#include "shared/src/text/text.h"
#include "src/preview/preview.h"
#include "src/settings/helper_files.h"

namespace qf::preview {
namespace {

namespace fs = std::filesystem;

std::string describe_errno(int error) { return FileError::from_errno(error).describe(); }

// `path` as one word for a shell command line.
std::string shell_word(const fs::path& path) {
  // An empty path is not plain, so it comes out as '' and still counts as one argument. Characters
  // outside the list, such as a blank or $, lead to single quotes, inside which the shell expands
  // nothing.
  const std::string text = path.string();
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./-+:,@%=").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
    // quote added and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Builds the letters for chmod: W_OK | X_OK gives "wx", and F_OK, being zero, gives an empty
// string.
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
  // On a read-only mount chmod and chown would fail too, so this case is settled before owner and
  // bits are looked at.
  if (error == EROFS) return "the file system is mounted read-only; choose a folder on another";
  struct stat info {};
  // This stat has the rights of the calling process, which in the child are already the user's. If
  // it fails, there is no owner and no mode to choose a fix from.
  if (::stat(path.c_str(), &info) != 0) return "make " + shell_word(path) + " reachable";
  // If the bits already grant the access and it was refused all the same, another chmod would
  // change nothing.
  if (bits_allow(info, user, mode)) {
    return "the permission bits allow it, so an ACL or a security module does not: see "
           "getfacl " + shell_word(path);
  }
  const std::string letters = mode_letters(mode);
  const std::string word = shell_word(path);
  // The owner is tested before the group because only one class of bits counts: an owner is judged
  // by the u bits even when the group bits allow more.
  if (info.st_uid == user.uid) return "chmod u+" + letters + " " + word;
  if (std::find(user.groups.begin(), user.groups.end(), info.st_gid) != user.groups.end()) {
    return "chmod g+" + letters + " " + word;
  }
  std::string fix = "chown " + user.name + " " + word;
  // Tries the change of owner on a copy to see whether it is enough. For reading, mode 0640 gives
  // the new owner 6 and needs no more; mode 0040 gives 0, so chmod u+r is added.
  struct stat as_owned = info;
  as_owned.st_uid = user.uid;
  if (!bits_allow(as_owned, user, mode)) fix += " && chmod u+" + letters + " " + word;
  return fix;
}

// The folders on the way to `path`, from the root down, `path` left out.
std::vector<fs::path> folders_on_the_way(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  // Takes out "." and ".." by text alone, without following links, so the prefixes are those of
  // the name as written.
  absolute = absolute.lexically_normal();
  std::vector<fs::path> folders;
  fs::path prefix;
  for (auto part = absolute.begin(); part != absolute.end(); ++part) {
    // The last part is the path itself and is left out: /var/log/x.log yields /, /var and
    // /var/log.
    if (std::next(part) == absolute.end()) break;
    prefix /= *part;
    folders.push_back(prefix);
  }
  return folders;
}

// The first folder on the way to `path` that the user may not search.
std::optional<fs::path> blocked_folder(const fs::path& path, const AccessProbe& probe) {
  for (const fs::path& folder : folders_on_the_way(path)) {
    // What lies below a closed folder is out of reach as well, so the first refusal from the root
    // is the one whose rights have to change.
    if (probe.access(folder, X_OK) != 0) return folder;
  }
  return std::nullopt;
}

Finding note(std::string message, std::string file = "") {
  return {std::move(file), 0, std::move(message), FindingKind::Note};
}

Finding warning(const fs::path& file, std::string message) {
  return {file.string(), 0, std::move(message), FindingKind::Warning};
}

// Why the user cannot do `mode` to `path`, with the fix, as the end of a
// warning.
std::string denied(const fs::path& path, int mode, int error, const HelperUser& user,
                   const AccessProbe& probe) {
  // While a folder on the way is closed, a change to the path itself would not help, so the fix is
  // for the folder. EACCES is passed for it because the error at hand belongs to the path, not to
  // that folder.
  if (auto folder = blocked_folder(path, probe)) {
    return user.name + " may not enter " + shell_word(*folder) + " on the way; fix: " +
           fix_for(*folder, X_OK, user, EACCES);
  }
  return describe_errno(error) + "; fix: " + fix_for(path, mode, user, error);
}

// Takes the first candidate that the user can reach and read, that is no folder and that holds
// valid UTF-8. Each candidate gets a note, and one last finding compares the chosen file with
// request.config.
void check_candidates(const UserCheckRequest& request, const AccessProbe& probe,
                      std::vector<Finding>& out) {
  const std::string& user = request.user.name;
  out.push_back(note("the helper looks for its configuration in these places, in order:"));
  std::optional<fs::path> used;
  // Set together with used, so it may be dereferenced wherever used is known to hold a value.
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
    // Tested first, so that after a hit the probe touches no later candidate.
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
    // Device and inode are compared rather than names, so a link or a relative name leading to the
    // same file counts as this file. An unset config_id, left when the file could not be examined,
    // counts as a different file.
    out.push_back(warning(request.config, "the helper reads " + used->string() +
                                              ", not this file: changes here do not reach it"));
  } else {
    out.push_back(note("the helper reads this file", request.config.string()));
  }
}

void check_config_readable(const UserCheckRequest& request, const AccessProbe& probe,
                           std::vector<Finding>& out) {
  if (auto content = probe.read(request.config); !content) {
    // A read error that carries no errno is treated as EACCES, because denied needs an errno both
    // for its description and for the choice of a fix.
    const int error = content.error().os_error != 0 ? content.error().os_error : EACCES;
    out.push_back(warning(request.config,
                          request.user.name + " cannot read this file: the helper would pass it "
                          "over: " + denied(request.config, R_OK, error, request.user, probe)));
  }
}

// The nearest folder at or above `path` that exists for the user.
std::optional<std::pair<fs::path, struct stat>> nearest_existing(const fs::path& path,
                                                                 const AccessProbe& probe) {
  std::error_code error;
  // Made absolute first, since a relative name such as logs/a would run out of parents before the
  // root. If only /var/log exists, /var/log/a/b is answered on the third try with /var/log.
  fs::path at = fs::absolute(path, error).lexically_normal();
  while (true) {
    struct stat info {};
    if (probe.stat(at, info) == 0) return std::pair(at, info);
    // The parent of the root is the root itself, so without this test the loop would not end when
    // even the root cannot be examined.
    if (at == at.root_path() || !at.has_parent_path()) return std::nullopt;
    at = at.parent_path();
  }
}

// Adds exactly one finding when log_file is set and none otherwise. The folder is settled first:
// if it is missing, out of reach or no folder, the function returns there, so the checks of the
// file can rely on a folder that the probe has seen.
void check_log(const UserCheckRequest& request, const AccessProbe& probe,
               std::vector<Finding>& out) {
  const HelperUser& user = request.user;
  if (!request.log_file) return;
  const fs::path& file = *request.log_file;
  fs::path folder = file.parent_path();
  // A bare file name has an empty parent, and stat on an empty name fails with ENOENT, which would
  // pass for a missing folder.
  if (folder.empty()) folder = ".";
  const std::string origin = request.log_dir_set ? " (log_dir)" : " (the helper's own folder)";
  const std::string nothing_logged = "the helper cannot open its log, and nothing is logged";

  struct stat folder_info {};
  const int folder_error = probe.stat(folder, folder_info);
  if (folder_error == ENOENT) {
    // A missing log folder is only a note if the user can create it. That depends on the nearest
    // existing entry above, which must be a folder and grant both write and search.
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
    // Appending to an existing log takes write permission on the file; the write bit of its folder
    // plays no part.
    if (const int error = probe.access(file, W_OK); error != 0) {
      out.push_back(warning(file, user.name + " may not append to the log: " + nothing_logged +
                                      ": " + describe_errno(error) + "; fix: " +
                                      fix_for(file, W_OK, user, error)));
    } else {
      out.push_back(note(user.name + " may append to the log", file.string()));
    }
  } else if (file_error == ENOENT) {
    // With no file yet, the rights on the folder decide. Adding an entry takes write and search
    // together, so a folder of mode 0644 refuses even its owner, unless that is root.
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

// Findings travel from the child as lines of tab-separated fields.
std::string escape_field(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash is doubled so that unescape_field can tell a literal backslash followed by t
    // from an escaped tab.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape_field(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has no partner and is kept as it stands, which also keeps the
    // ++i below inside the text.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    // A character other than t and n stands for itself, which turns a doubled backslash back into
    // one.
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
  }
  return out;
}

// Writes the kind, line number, file and message of each finding, in that order. The kind is N or
// W and never E, which check_in_child keeps for a child that could not change its user.
std::string encode_findings(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& finding : findings) {
    out += finding.kind == FindingKind::Note ? "N\t" : "W\t";
    out += std::to_string(finding.line) + "\t" + escape_field(finding.file) + "\t" +
           escape_field(finding.message) + "\n";
  }
  return out;
}

std::vector<Finding> decode_findings(std::string_view text) {
  std::vector<Finding> findings;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // Without a closing newline the rest of the text is the last line, and removing all of it ends
    // the loop.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    std::vector<std::string_view> fields;
    for (std::size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t')) {
      fields.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    // The piece after the last tab is a field too, even when empty, so three tabs make four
    // fields.
    fields.push_back(line);
    // Escaping keeps raw tabs out of the fields, so a line with another count did not come whole
    // from encode_findings and is dropped.
    if (fields.size() != 4) continue;
    Finding finding;
    finding.kind = fields[0] == "N" ? FindingKind::Note : FindingKind::Warning;
    std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), finding.line);
    finding.file = unescape_field(fields[2]);
    finding.message = unescape_field(fields[3]);
    findings.push_back(std::move(finding));
  }
  return findings;
}

// Runs check_as_user in a child that has become `request.user`, so that the
// kernel decides every access exactly as for the helper.
// REQUIRES: the process runs as root.
std::expected<std::vector<Finding>, std::string> check_in_child(const UserCheckRequest& request) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected("pipe: " + describe_errno(errno));
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  // Buffered output must not be written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("fork: " + describe_errno(errno));
  if (pid == 0) {
    read_end.reset();
    const HelperUser& user = request.user;
    // The order matters: after setuid the process no longer has the right to change its groups.
    // Setting the supplementary groups also drops those of root, which would otherwise widen the
    // access being tested.
    if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
        ::setuid(user.uid) != 0) {
      const std::string failure = "E\t" + escape_field(describe_errno(errno)) + "\n";
      // The child leaves through _exit on both paths, so exit handlers and static destructors
      // copied from the parent do not run a second time.
      [[maybe_unused]] auto ignored = write_all(write_end.get(), failure);
      ::_exit(1);
    }
    const ProcessProbe probe;
    [[maybe_unused]] auto ignored = write_all(write_end.get(), encode_findings(check_as_user(request, probe)));
    ::_exit(0);
  }
  // While the parent holds its own copy of the write end, read would not report the end of the
  // data, and the loop below would hang after the child's exit.
  write_end.reset();
  std::string text;
  char chunk[4096];
  // The pipe is drained before waitpid because it holds a limited amount: a child blocked on a
  // full pipe would not exit, and both processes would wait for each other.
  for (;;) {
    const ssize_t got = ::read(read_end.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Looked at before the exit status, since this child ends with status 1 and its reason would be
  // lost in the general message below.
  if (text.starts_with("E\t")) {
    // Two characters go in front and the newline behind, hence size() - 3: a text of 20 characters
    // holds a message of 17.
    return std::unexpected("cannot become " + request.user.name + ": " +
                           unescape_field(std::string_view(text).substr(2, text.size() - 3)));
  }
  // A child that was killed or failed may have written only some of its findings, so none of them
  // are used.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("the check as " + request.user.name + " did not finish");
  }
  return decode_findings(text);
}

std::string group_name_of(gid_t gid) {
  std::vector<char> buffer(4096);
  group entry {};
  group* found = nullptr;
  // A group without an entry is reported as success with found left null, so both are tested. In
  // that case the number serves as the name. The string returned is a copy, as gr_name points into
  // the local buffer.
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

HelperUser user_from_entry(const passwd& entry) {
  HelperUser user;
  user.name = entry.pw_name;
  user.uid = entry.pw_uid;
  user.gid = entry.pw_gid;
  user.group_name = group_name_of(entry.pw_gid);
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // A negative result means the array was too small, and count then holds the number needed. The
  // array grows to that plus 32, and count is set again because the call reads it as the capacity.
  // With 40 groups the first try has room for 32 and the second for 72.
  while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 32);
    count = static_cast<int>(groups.size());
  }
  // count is now the number of groups stored. The unused tail has to go, because its zeros would
  // read as membership in group 0. The list includes the primary group, so bits_allow need not
  // test user.gid separately.
  groups.resize(static_cast<std::size_t>(count));
  user.groups = std::move(groups);
  return user;
}

// The user whose rights the check takes, and a note saying why.
std::expected<std::pair<HelperUser, std::string>, std::string> choose_user(
    const std::optional<std::string>& named, const std::optional<HelperLocation>& helper) {
  // A user named by the caller has to exist: a failed lookup is returned as an error and does not
  // fall through to the guesses below.
  if (named) {
    auto user = find_user(*named);
    if (!user) return std::unexpected(user.error());
    return std::pair(*user, "checked as user " + user->name + " (--user)");
  }
  const HelperUser self = find_user_by_id(::geteuid(), ::getegid());
  if (helper) {
    // Takes the path as it was found, before links are resolved. A bare name has no parent, so the
    // current folder stands in.
    const fs::path folder = helper->path.has_parent_path() ? helper->path.parent_path() : ".";
    struct stat info {};
    // The owner of the helper's folder is taken as the helper's user unless it is root; then this
    // program's own user is checked and the note asks for --user.
    if (::stat(folder.c_str(), &info) == 0 && info.st_uid != 0) {
      HelperUser owner = find_user_by_id(info.st_uid, info.st_gid);
      return std::pair(owner, "checked as user " + owner.name + ", the owner of " +
                                  folder.string() + " (name another with --user)");
    }
    return std::pair(self, "checked as user " + self.name + ", this program's own, since " +
                               folder.string() + " belongs to root (name the mail server's "
                               "helper user with --user)");
  }
  return std::pair(self, "checked as user " + self.name +
                             ", this program's own (name the mail server's helper user with "
                             "--user)");
}

std::vector<Finding> check_installation(const CheckRequest& request, std::string_view text,
                                        const HelperUser& user, std::string user_note,
                                        const std::optional<HelperLocation>& helper) {
  std::vector<Finding> out;
  UserCheckRequest check;
  check.config = request.config;
  check.user = user;
  if (struct stat info {}; ::stat(request.config.c_str(), &info) == 0) {
    check.config_id = std::pair(info.st_dev, info.st_ino);
  }
  ConfigMap map;
  parse_config_text(text, map);
  check.log_dir_set = !config_get(map, "log_dir").empty();
  // Without a helper the candidates stay empty, and the log path is known only if log_dir is set.
  // Otherwise log_file stays unset and check_log adds nothing.
  if (helper) {
    check.candidates = config_candidates(helper->program_folder);
    check.log_file = log_file_path(map, helper->program_folder);
  } else if (check.log_dir_set) {
    check.log_file = log_file_path(map, ".");
  }

  std::string how;
  std::vector<Finding> checked;
  // Chooses how to check. A process running as 1000 asks directly for user 1000 and computes for
  // user 1001, while root forks a child that becomes 1001.
  if (user.uid == ::geteuid()) {
    how = ", with this program's own rights";
    checked = check_as_user(check, ProcessProbe());
  } else if (::geteuid() == 0) {
    auto in_child = check_in_child(check);
    if (in_child) {
      how = ", by a child process running as that user";
      checked = std::move(*in_child);
    } else {
      // A failed child does not end the check: the computed answer takes its place, and the note
      // carries the reason.
      how = ", computed from owners and permission bits (" + in_child.error() + ")";
      checked = check_as_user(check, ComputedProbe(user));
    }
  } else {
    how = ", computed from owners and permission bits, since only root can check as another "
          "user (ACLs and read-only mounts are not seen)";
    checked = check_as_user(check, ComputedProbe(user));
  }
  if (user.uid == 0) how += "; root may read and write everything, so this shows little";
  out.push_back(note(std::move(user_note) + how));
  if (!helper) {
    out.push_back(note("which configuration file the helper reads was not checked: no helper"));
    if (!check.log_file) {
      out.push_back(note("the log goes to the helper's own folder, unknown without a helper: "
                         "the log was not checked"));
    }
  }
  out.insert(out.end(), checked.begin(), checked.end());
  return out;
}

}  // namespace

std::expected<HelperLocation, std::string> locate_helper(const std::optional<fs::path>& named,
                                                         const fs::path& preview_dir) {
  auto path = find_helper(named, preview_dir);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  // The running helper's own path comes with every link resolved, so its
  // folder is the real executable's.
  fs::path executable = fs::canonical(*path, error);
  if (error) return std::unexpected("cannot resolve " + path->string() + ": " + error.message());
  fs::path folder = executable.parent_path();
  // Both paths are kept because they serve different ends: choose_user looks at the folder of the
  // path as found, while the candidates and the log are derived from the folder of the resolved
  // executable.
  return HelperLocation{*path, std::move(executable), std::move(folder)};
}

std::expected<HelperUser, std::string> find_user(std::string_view name) {
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  const std::string text(name);
  // The user database is asked first, so an account whose name consists of digits is found by name
  // before the text is tried as a uid.
  if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return user_from_entry(entry);
  }
  uid_t uid = 0;
  const auto [end, parse_error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // The whole text must be a number: for 12ab the parse stops before the end, and the name is
  // refused.
  if (!text.empty() && parse_error == std::errc() && end == text.data() + text.size()) {
    // The gid equal to the uid is only a stopgap, used when the uid has no entry to give the real
    // one.
    return find_user_by_id(uid, static_cast<gid_t>(uid));
  }
  return std::unexpected("no user " + text);
}

HelperUser find_user_by_id(uid_t uid, gid_t fallback_gid) {
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return user_from_entry(entry);
  }
  // A uid without an entry still gives a complete user, with the number as its name and the
  // fallback as its only group. That suffices for bits_allow and for the ids the child takes on.
  return HelperUser{std::to_string(uid), uid, fallback_gid, group_name_of(fallback_gid),
                    {fallback_gid}};
}

bool bits_allow(const struct stat& info, const HelperUser& user, int mode) {
  if (user.uid == 0) {
    // Root passes every check but execution, which needs some x bit.
    return (mode & X_OK) == 0 || S_ISDIR(info.st_mode) || (info.st_mode & 0111) != 0;
  }
  // Starts with the bits for others and replaces them if the user is the owner or, failing that,
  // in the group. Mode 0640 gives the owner 6, a group member 4 and others 0. The classes do not
  // add up: mode 0040 refuses the owner even if in the group.
  unsigned bits = info.st_mode & 07;
  if (info.st_uid == user.uid) {
    bits = (info.st_mode >> 6) & 07;
  } else if (std::find(user.groups.begin(), user.groups.end(), info.st_gid) !=
             user.groups.end()) {
    bits = (info.st_mode >> 3) & 07;
  }
  // Each right asked for must be present, so W_OK | X_OK fails on bits 6 for want of x.
  return ((mode & R_OK) == 0 || (bits & 04) != 0) && ((mode & W_OK) == 0 || (bits & 02) != 0) &&
         ((mode & X_OK) == 0 || (bits & 01) != 0);
}

int ProcessProbe::access(const fs::path& path, int mode) const {
  // Both probes return 0 or an errno value, so the checks can compare with ENOENT or describe the
  // error without knowing which probe they use.
  return ::access(path.c_str(), mode) == 0 ? 0 : errno;
}

int ProcessProbe::stat(const fs::path& path, struct stat& info) const {
  return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

std::expected<std::string, FileError> ProcessProbe::read(const fs::path& path) const {
  return read_whole_file(path.string());
}

int ComputedProbe::access(const fs::path& path, int mode) const {
  std::error_code error;
  // Links are resolved in the part that exists, so the folders tested below are those of the real
  // target. A missing tail stays as written and ends in ENOENT at the stat.
  fs::path real = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) real = path;
  for (const fs::path& folder : folders_on_the_way(real)) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    // Search permission is needed on every folder of the way, whatever the mode asked for on the
    // target.
    if (!bits_allow(info, user_, X_OK)) return EACCES;
  }
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0) return errno;
  if (mode != F_OK && !bits_allow(info, user_, mode)) return EACCES;
  return 0;
}

int ComputedProbe::stat(const fs::path& path, struct stat& info) const {
  // F_OK tests the folders and that the target exists, but not the target's own bits, since stat
  // needs no rights on the file itself.
  if (const int error = access(path, F_OK); error != 0) return error;
  return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

std::expected<std::string, FileError> ComputedProbe::read(const fs::path& path) const {
  if (const int error = access(path, R_OK); error != 0) {
    return std::unexpected(FileError::from_errno(error));
  }
  // The bits have answered for the user, but the reading is done with this process's rights, so it
  // can still fail with an error of its own.
  return read_whole_file(path.string());
}

// Runs unchanged in this process and in the child; only the probe differs. The candidates are
// empty when no helper was found, and which file the helper reads is then left open.
std::vector<Finding> check_as_user(const UserCheckRequest& request, const AccessProbe& probe) {
  std::vector<Finding> out;
  if (!request.candidates.empty()) check_candidates(request, probe, out);
  check_config_readable(request, probe, out);
  check_log(request, probe, out);
  return out;
}

// Status 2 means the check could not be carried out, 1 that it gave at least one warning, and 0
// that it gave none. The findings keep their order: the file's text, the helper, then the
// installation.
CheckOutcome run_check(const CheckRequest& request) {
  CheckOutcome outcome;
  const std::string name = request.config.string();
  auto text = read_config_file(request.config);
  if (!text) {
    const Finding finding{name, 0, describe_read_error(text.error()) + ": " +
                                       std::string(kPassedOver),
                          FindingKind::Warning};
    outcome.report = render_finding(finding) + "\n";
    outcome.status = 2;
    return outcome;
  }

  std::optional<HelperLocation> helper;
  std::vector<Finding> findings = check_config_text(name, *text);
  auto located = locate_helper(request.helper, request.preview_dir);
  if (located) {
    helper = *located;
    std::string message = "the helper is " + located->path.string();
    if (located->executable != located->path) {
      message += ", really " + located->executable.string();
    }
    findings.push_back(note(message + "; its own folder is " +
                            located->program_folder.string()));
  } else if (request.helper) {
    // A helper named by the caller must be found, so this is a usage error. If none was named, the
    // failure becomes a note and the remaining checks go on without a helper.
    outcome.usage_error = located.error();
    outcome.status = 2;
    return outcome;
  } else {
    findings.push_back(note(located.error()));
  }

  auto user = choose_user(request.user, helper);
  if (!user) {
    outcome.usage_error = user.error();
    outcome.status = 2;
    return outcome;
  }
  for (Finding& finding :
       check_installation(request, *text, user->first, std::move(user->second), helper)) {
    findings.push_back(std::move(finding));
  }

  // Counts over the whole list, the findings on the file's text included. Notes do not count, so a
  // report made of notes alone ends with "no problems found".
  const auto warnings = static_cast<std::size_t>(
      std::count_if(findings.begin(), findings.end(),
                    [](const Finding& f) { return f.kind == FindingKind::Warning; }));
  outcome.report = render_findings(findings);
  outcome.report += name + ": " +
                    (warnings == 0 ? std::string("no problems found")
                                   : std::to_string(warnings) +
                                         (warnings == 1 ? " warning" : " warnings")) +
                    "\n";
  outcome.status = warnings == 0 ? 0 : 1;
  return outcome;
}

}  // namespace qf::preview
