// Test support: running a piece of a test in a forked child, for what must
// not touch the test process itself (a lower user, a resource limit), and
// dropping to another user there.
//
//   const std::string result = qf::test::run_in_forked_child([&] {
//     if (!qf::test::drop_privileges_to(qf::test::kNobody)) return std::string("cannot drop");
//     return describe(do_the_thing());
//   });
//   EXPECT_EQ(result, "ok");
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace qf::test {

// The unprivileged user that tests drop to.
inline constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child and returns the text it hands back, or a
// note on how the child ended when it did not end normally.
std::string run_in_forked_child(const std::function<std::string()>& body);

// Drops the supplementary groups, then the group and the user to `id`.
// Returns false when one step fails. Call it in a forked child.
bool drop_privileges_to(uid_t id);

// Makes `path` a symbolic link to `target` in a child that has dropped to
// `id`, so that the link is that user's as an attacker's would be. Returns
// empty text on success, else what failed. REQUIRES: root, and a folder
// that `id` may write.
std::string make_link_as(uid_t id, const std::string& target, const std::string& path);

// True when `REQUIRE_ROOT()` would let a test go on.
bool running_as_root();

}  // namespace qf::test

// Skips the current test unless it runs as root.
#define REQUIRE_ROOT()                                                       \
  do {                                                                       \
    if (!::qf::test::running_as_root()) GTEST_SKIP() << "needs to run as root"; \
  } while (false)
