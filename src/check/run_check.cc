#include "src/check/run_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "shared/src/config/config_file.h"
#include "src/check/access_probe.h"
#include "src/check/as_user.h"
#include "src/check/finding.h"
#include "src/check/helper_location.h"
#include "src/check/helper_user.h"
#include "src/check/installation_checks.h"
#include "src/check/line_checks.h"
#include "src/check/log_rotation.h"
#include "src/settings/helper_files.h"
#include "src/settings/setting_table.h"

namespace qf::check {
namespace {

namespace fs = std::filesystem;

// The user whose rights the check takes, and a note saying why.
std::expected<std::pair<HelperUser, std::string>, std::string> choose_user(
    const std::optional<std::string>& named, const std::optional<HelperLocation>& helper) {
  if (named) {
    auto user = find_user(*named);
    if (!user) return std::unexpected(user.error());
    return std::pair(*user, "checked as user " + user->name + " (--user)");
  }
  const HelperUser self = find_user_by_id(::geteuid(), ::getegid());
  if (helper) {
    const fs::path folder = helper->path.has_parent_path() ? helper->path.parent_path() : ".";
    struct stat info {};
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
  check.log_dir_set = !config_get(map, setting_info(SettingKey::LogDir).key).empty();
  if (helper) {
    check.candidates = config_candidates(helper->program_folder);
    check.log_file = log_file_path(map, helper->program_folder);
  } else if (check.log_dir_set) {
    check.log_file = log_file_path(map, ".");
  }

  std::string how;
  std::vector<Finding> checked;
  if (user.uid == ::geteuid()) {
    how = ", with this program's own rights";
    checked = check_as_user(check, ProcessProbe());
  } else if (::geteuid() == 0) {
    auto in_child =
        findings_as_user(user, [&check] { return check_as_user(check, ProcessProbe()); });
    if (in_child) {
      how = ", by a child process running as that user";
      checked = std::move(*in_child);
    } else {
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
    std::string message = "the helper is " + located->path.string();
    if (located->executable != located->path) {
      message += ", really " + located->executable.string();
    }
    findings.push_back(note(message + "; its own folder is " +
                            located->program_folder.string()));
  } else if (request.helper) {
    outcome.usage_error = located.error();
    return outcome;
  } else {
    findings.push_back(note(located.error()));
  }

  auto user = choose_user(request.user, helper);
  if (!user) {
    outcome.usage_error = user.error();
    return outcome;
  }
  for (Finding& finding :
       check_installation(request, *text, user->first, std::move(user->second), helper)) {
    findings.push_back(std::move(finding));
  }

  const auto warnings = static_cast<std::size_t>(
      std::count_if(findings.begin(), findings.end(),
                    [](const Finding& f) { return f.kind == FindingKind::Warning; }));
  outcome.report = render_findings(findings);
  outcome.report += name + ": " +
                    (warnings == 0 ? std::string("no problems found")
                                   : std::to_string(warnings) +
                                         (warnings == 1 ? " warning" : " warnings")) +
                    "\n";
  outcome.findings = std::move(findings);
  return outcome;
}

}  // namespace qf::check
