// The user the mail server runs the helper as: its name, numbers and
// groups, looked up in the system's user and group databases.
//
// Safe to call from any thread (the reentrant lookups are used).
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qf::check {

// A user the helper may run as.
struct HelperUser {
  std::string name;        // login name, or the number when there is none
  uid_t uid = 0;
  gid_t gid = 0;           // primary group
  std::string group_name;  // its name, or the number
  std::vector<gid_t> groups;  // every group the user is in, `gid` included
};

// No user has the name asked for.
struct UnknownUser {
  std::string name;  // as asked, raw

  // "no user NAME", the name escaped for a terminal.
  std::string describe() const;
};

// Returns the user of that login name (or number). Fails when there is none.
[[nodiscard]] std::expected<HelperUser, UnknownUser> find_user(std::string_view name);

// Returns the name of group `gid`, or the number when it has none.
std::string group_name_of(gid_t gid);

// Returns the user of `uid`; without an account, one named by the number
// whose only group is `fallback_gid`.
HelperUser find_user_by_id(uid_t uid, gid_t fallback_gid);

}  // namespace qf::check
