/*
 * Turns a login name or a number into a HelperUser that owns its strings and group list. find_user
 * tries the name first and hands a number to find_user_by_id; both fill in a found account through
 * user_from_entry.
 */
#include "src/check/helper_user.h"

#include <grp.h>
#include <pwd.h>

#include <charconv>
#include <system_error>

#include "shared/src/text/text.h"

namespace qf::check {
std::string group_name_of(gid_t gid) {
  std::vector<char> buffer(4096);
  group entry {};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

namespace {

// The strings in `entry` point into the caller's buffer, so they are copied while it still lives.
HelperUser user_from_entry(const passwd& entry) {
  HelperUser user;
  user.name = entry.pw_name;
  user.uid = entry.pw_uid;
  user.gid = entry.pw_gid;
  user.group_name = group_name_of(entry.pw_gid);
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // `count` goes in as the room and comes out as the number of groups: with 40 groups, 32 is too
  // few, the list grows to 72, and the resize after the loop trims it to 40.
  while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 32);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  user.groups = std::move(groups);
  return user;
}

}  // namespace

std::string UnknownUser::describe() const {
  return "no user " + escaped_text(name, EscapeFor::Terminal);
}

std::expected<HelperUser, UnknownUser> find_user(std::string_view name) {
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  const std::string text(name);
  if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return user_from_entry(entry);
  }
  uid_t uid = 0;
  const auto [end, parse_error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // The whole text must be a number that fits uid_t, so "12x" and "-1" are refused. "1234" without
  // an account gives user 1234 with group 1234.
  if (!text.empty() && parse_error == std::errc() && end == text.data() + text.size()) {
    return find_user_by_id(uid, static_cast<gid_t>(uid));
  }
  return std::unexpected(UnknownUser{text});
}

HelperUser find_user_by_id(uid_t uid, gid_t fallback_gid) {
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return user_from_entry(entry);
  }
  return HelperUser{std::to_string(uid), uid, fallback_gid, group_name_of(fallback_gid),
                    {fallback_gid}};
}

}  // namespace qf::check
