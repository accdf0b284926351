/*
 * Carries out one configuration check and turns it into a report. run_check reads the file,
 * gathers the findings about its lines and locates the helper; choose_user then settles whose
 * rights count, and check_installation tests the installation with those rights. The helper's
 * location is optional in these steps: without one the check covers less, and it ends only if the
 * request named a helper. Findings collect in one list in the order of the steps. An unreadable
 * file, a named helper that is not located or an unknown user ends the run early.
 */
#include "src/check/run_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "shared/src/config/config_file.h"
#include "shared/src/text/text.h"
#include "src/check/access_probe.h"
#include "src/check/as_user.h"
#include "src/check/finding.h"
#include "src/check/helper_location.h"
#include "src/check/helper_user.h"
#include "src/check/installation_checks.h"
#include "src/check/line_checks.h"
#include "src/check/log_rotation.h"
#include "src/check/running_helper.h"
#include "src/settings/helper_files.h"
#include "src/settings/setting_table.h"

namespace qf::check {
namespace {

namespace fs = std::filesystem;

// The user whose rights the check takes, and the finding saying why.
struct UserChoice {
  HelperUser user;
  // The first half of a sentence: check_installation appends how the rights were tested, so it
  // must not end with a full stop.
  std::string why;
  FindingKind kind = FindingKind::Note;
  std::vector<Finding> also;  // what else the running helpers say
};

// A path may hold control characters, so it is escaped before it goes into a message meant for a
// terminal.
std::string shown_path(const fs::path& path) {
  return escaped_text(path.string(), EscapeFor::Terminal);
}

// "process 12 (user alice)", and how it was started when by hand.
std::string describe_run(const RunningHelper& run) {
  std::string text = "process " + std::to_string(run.pid) + " (user " +
                     find_user_by_id(run.uid, run.uid).name;
  if (run.started_by_hand) {
    text += ", started from " + escaped_text(run.parent_name, EscapeFor::Terminal) +
            " (process " + std::to_string(run.parent_pid) + ")";
  }
  // Closes the parenthesis opened before "user", after the optional parent part, as in "process 90
  // (user 65533, started from bash (process 60))".
  return text + ")";
}

std::string describe_runs(const std::vector<RunningHelper>& runs) {
  std::string text;
  for (const RunningHelper& run : runs) text += (text.empty() ? "" : ", ") + describe_run(run);
  return text;
}

// The findings about helpers started by hand, which never decide whose
// rights are checked: someone's own run of the installed binary is not
// the mail server's.
std::vector<Finding> by_hand_findings(const RunningHelperVerdict& verdict) {
  if (verdict.by_hand.empty()) return {};
  const std::string runs = describe_runs(verdict.by_hand);
  // With a run taken, `by_hand` holds just the runs of other users, since weigh_running_helpers
  // skips those of the taken user. The choice is then settled and a note is enough.
  if (verdict.taken) {
    return {note("passed over, since started by hand and not by the mail server: " + runs)};
  }
  // No run was started by the mail server, so the user comes from a folder's owner or this program
  // instead. That is less certain, hence a warning that points to --user.
  return {warning("", "the helper runs only as started by hand, not by the mail server: " + runs +
                          "; that does not decide whose rights are checked (if it is the mail "
                          "server's helper user, name it with --user)")};
}

// The owner of `folder` when it exists and is not root.
std::optional<HelperUser> owner_unless_root(const fs::path& folder) {
  struct stat info {};
  // A folder that cannot be examined and one owned by root give the same empty result, so the
  // caller moves on to its next source.
  if (user_stat(kRealFileSystemCalls, folder, info) != 0 || info.st_uid == 0) {
    return std::nullopt;
  }
  return find_user_by_id(info.st_uid, info.st_gid);
}

// Without --user: the user of a running helper, else the owner of the log
// folder, else the owner of the helper's folder; root owns none of them
// for the mail server's helper user.
std::expected<UserChoice, std::string> choose_user(const std::optional<std::string>& named,
                                                   const std::optional<HelperLocation>& helper,
                                                   const std::optional<fs::path>& log_file,
                                                   const fs::path& proc) {
  // A named user settles the matter: neither processes nor folders are looked at. An unknown name
  // is an error, which run_check hands on as a usage error, and no other user is tried in its
  // place.
  if (named) {
    auto user = find_user(*named);
    if (!user) return std::unexpected(user.error().describe());
    return UserChoice{*user, "checked as user " + user->name + " (--user)"};
  }
  constexpr std::string_view kAnother = " (name another with --user)";
  // Declared outside the helper block because these findings must also reach the choices further
  // down, when no run is taken.
  std::vector<Finding> by_hand;
  if (helper) {
    // The processes are compared by their resolved executable, so the location's `executable` is
    // passed and not `path`, which may be a link.
    const std::vector<RunningHelper> runs = find_running_helpers(helper->executable, proc);
    const RunningHelperVerdict verdict = weigh_running_helpers(runs);
    by_hand = by_hand_findings(verdict);
    if (verdict.taken) {
      // Root is accepted here, unlike as the owner of a folder below; check_installation then adds
      // that a check as root shows little.
      HelperUser user = find_user_by_id(verdict.taken->uid, verdict.taken->uid);
      UserChoice choice{user, "checked as user " + user.name + ", who runs the helper now "
                              "(process " + std::to_string(verdict.taken->pid) + ")"};
      // With process 100 run by user 65534, 110 by 65533 and 120 by 65534, process 100 is taken
      // and just 110 is listed as disagreeing.
      if (!verdict.disagreeing.empty()) {
        // Two users cannot both be the mail server's helper user.
        choice.why += ", the first of the runs the mail server started, which disagree on "
                      "the user: the others are " + describe_runs(verdict.disagreeing) +
                      " (name the right one with --user)";
        choice.kind = FindingKind::Warning;
      } else {
        choice.why += std::string(kAnother);
      }
      choice.also = std::move(by_hand);
      return choice;
    }
  }
  std::optional<fs::path> log_folder;
  // A bare file name has an empty parent path, which cannot be examined, so the current folder
  // stands for it.
  if (log_file) log_folder = log_file->has_parent_path() ? log_file->parent_path() : ".";
  if (log_folder) {
    // A log folder owned by root does not settle the user; the search goes on to the helper's
    // folder.
    if (auto owner = owner_unless_root(*log_folder)) {
      return UserChoice{*owner,
                        "checked as user " + owner->name + ", the owner of the log folder " +
                            shown_path(*log_folder) + ", since no helper process runs" +
                            std::string(kAnother),
                        FindingKind::Note, std::move(by_hand)};
    }
  }
  const HelperUser self = find_user_by_id(::geteuid(), ::getegid());
  // `by_hand` is filled only when there is a helper, so nothing is lost by leaving it out of this
  // choice.
  if (!helper) {
    return UserChoice{self, "checked as user " + self.name +
                                ", this program's own (name the mail server's helper user "
                                "with --user)"};
  }
  // Taken from the path as located, before links are resolved, so for a linked helper this is the
  // folder that holds the link.
  const fs::path folder = helper->path.has_parent_path() ? helper->path.parent_path() : ".";
  if (auto owner = owner_unless_root(folder)) {
    return UserChoice{*owner,
                      "checked as user " + owner->name + ", the owner of " + shown_path(folder) +
                          std::string(kAnother),
                      FindingKind::Note, std::move(by_hand)};
  }
  // Fits the sentence to one or two folders: "/a belongs to root" when the log folder is unknown
  // or the same, "/a and /b belong to root" when it differs.
  const std::string belong = log_folder && *log_folder != folder
                                 ? " and " + shown_path(*log_folder) + " belong"
                                 : " belongs";
  // Root passes every check, so a check as root cannot stand for the
  // helper's user: that is worth a warning.
  return UserChoice{self,
                    "checked as user " + self.name + ", this program's own, since no helper "
                    "process runs and " + shown_path(folder) + belong + " to root (name the mail "
                    "server's helper user with --user)",
                    self.uid == 0 ? FindingKind::Warning : FindingKind::Note, std::move(by_hand)};
}

// An empty value counts as not set.
bool sets_log_dir(const ConfigMap& map) {
  return !config_get(map, setting_info(SettingKey::LogDir).key).empty();
}

// The log the helper writes with `map`; unknown without a helper unless
// log_dir names its folder.
std::optional<fs::path> helper_log_file(const ConfigMap& map,
                                        const std::optional<HelperLocation>& helper) {
  if (helper) return log_file_path(map, helper->program_folder);
  if (sets_log_dir(map)) return log_file_path(map, ".");
  return std::nullopt;
}

std::vector<Finding> check_installation(const CheckRequest& request, const ConfigMap& map,
                                        UserChoice choice,
                                        const std::optional<HelperLocation>& helper) {
  std::vector<Finding> out;
  // Refers into `choice`, which is a parameter of its own here. Further down just `choice.why` is
  // moved from, so the user stays valid to the end.
  const HelperUser& user = choice.user;
  UserCheckRequest check;
  check.config = request.config;
  check.user = user;
  // Device and inode identify the file whatever path leads to it. They are read here with this
  // program's own rights, before any child changes user; if that fails, `config_id` is left as it
  // was.
  if (struct stat info {}; user_stat(kRealFileSystemCalls, request.config, info) == 0) {
    check.config_id = std::pair(info.st_dev, info.st_ino);
  }
  check.log_dir_set = sets_log_dir(map);
  check.sysctl_folder = request.sysctl_folder;
  if (helper) check.candidates = config_candidates(helper->program_folder);
  check.log_file = helper_log_file(map, helper);

  std::string how;
  std::vector<Finding> checked;
  // Tested before the root case, so that root checking as root uses the real calls directly and
  // needs no child.
  if (user.uid == ::geteuid()) {
    how = ", with this program's own rights";
    checked = check_as_user(check, kRealFileSystemCalls);
  } else if (::geteuid() == 0) {
    // Only root can become another user. The child keeps this process's own rights untouched, and
    // its findings come back as the result.
    auto in_child = findings_as_user(
        user, [&check] { return check_as_user(check, kRealFileSystemCalls); });
    if (in_child) {
      how = ", by a child process running as that user";
      checked = std::move(*in_child);
    } else {
      // A failed child does not end the check: the rights are worked out from owners and
      // permission bits instead, and the report gives the reason.
      how = ", computed from owners and permission bits (" + in_child.error().describe() + ")";
      const ComputedUserCalls computed(user);
      checked = check_as_user(check, computed.calls());
    }
  } else {
    how = ", computed from owners and permission bits, since only root can check as another "
          "user (ACLs and read-only mounts are not seen)";
    const ComputedUserCalls computed(user);
    checked = check_as_user(check, computed.calls());
  }
  if (user.uid == 0) how += "; root may read and write everything, so this shows little";
  // The sentence on whose rights were used goes first, because the findings after it can only be
  // understood with it.
  out.push_back({"", 0, std::move(choice.why) + how, choice.kind});
  out.insert(out.end(), choice.also.begin(), choice.also.end());
  if (!helper) {
    out.push_back(note("which configuration file the helper reads was not checked: no helper"));
    // True only when there is no helper and log_dir is empty too; see helper_log_file.
    if (!check.log_file) {
      out.push_back(note("the log goes to the helper's own folder, unknown without a helper: "
                         "the log was not checked"));
    }
  }
  out.insert(out.end(), checked.begin(), checked.end());
  // Runs in this process with its own rights, not as the chosen user, and needs both a known log
  // and a rules folder.
  if (check.log_file && request.logrotate_folder) {
    for (Finding& finding : check_log_rotation(*check.log_file, *request.logrotate_folder)) {
      out.push_back(std::move(finding));
    }
  }
  return out;
}

}  // namespace

CheckOutcome run_check(const CheckRequest& request) {
  CheckOutcome outcome;
  const std::string name = request.config.string();
  auto text = read_config_file(request.config);
  if (!text) {
    // An unreadable file is a finding and not a usage error. The report is rendered at once,
    // without the closing line that counts warnings.
    outcome.findings.push_back({name, 0,
                                describe_read_error(text.error(), request.config) + ": " +
                                    std::string(kPassedOver),
                                FindingKind::CannotRun});
    outcome.report = render_findings(outcome.findings);
    return outcome;
  }

  std::optional<HelperLocation> helper;
  std::vector<Finding> findings = check_config_text(name, *text);
  auto located = locate_helper(request.helper, request.preview_dir);
  if (located) {
    helper = *located;
    std::string message = "the helper is " + shown_path(located->path);
    if (located->executable != located->path) {
      message += ", really " + shown_path(located->executable);
    }
    findings.push_back(note(message + "; its own folder is " +
                            shown_path(located->program_folder)));
  } else if (request.helper) {
    // A helper the request named must be found. The findings gathered so far are dropped with this
    // return, so the outcome holds just the error.
    outcome.usage_error = located.error().describe();
    return outcome;
  } else {
    // Nobody named a helper, so not finding one is a note, and `helper` stays empty for the steps
    // below.
    findings.push_back(note(located.error().describe()));
  }

  // The line checks worked on the raw text; the steps from here on need the settings by key, first
  // of all to find the log folder whose owner may be the user.
  ConfigMap map;
  parse_config_text(*text, map);
  auto choice =
      choose_user(request.user, helper, helper_log_file(map, helper), request.proc_folder);
  if (!choice) {
    outcome.usage_error = choice.error();
    return outcome;
  }
  for (Finding& finding : check_installation(request, map, std::move(*choice), helper)) {
    findings.push_back(std::move(finding));
  }

  // Notes are not counted, so a report that lists notes alone still closes with "no problems
  // found"; one warning gives "1 warning", two give "2 warnings".
  const auto warnings = static_cast<std::size_t>(
      std::count_if(findings.begin(), findings.end(),
                    [](const Finding& f) { return f.kind == FindingKind::Warning; }));
  outcome.report = render_findings(findings);
  outcome.report += name + ": " +
                    (warnings == 0 ? std::string("no problems found")
                                   : std::to_string(warnings) +
                                         (warnings == 1 ? " warning" : " warnings")) +
                    "\n";
  // Moved last, since both the count and the rendering read the list.
  outcome.findings = std::move(findings);
  return outcome;
}

}  // namespace qf::check
