/*
 * Runs a callback in a forked child and brings its text back through a pipe. make_link_as relies
 * on that, since an id dropped with setuid cannot be regained and has to end with the child.
 */
#include "testing/forked.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "shared/src/fileio/file_io.h"

namespace qf::test {

std::string run_in_forked_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    // The child leaves by _exit, so stdio buffers inherited from the parent are not flushed a
    // second time.
    const std::string result = body();
    ::_exit(write_all(fds[1], result) ? 0 : 2);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[256];
  // Reads to end of file before waiting: a child with more text than the pipe holds would
  // otherwise block in write while the parent sat in waitpid.
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    result.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child ended abnormally, status " + std::to_string(status);
  }
  return result;
}

bool drop_privileges_to(uid_t id) {
  // The user goes last, because giving up root also gives up the right to change groups.
  return ::setgroups(0, nullptr) == 0 && ::setgid(id) == 0 && ::setuid(id) == 0;
}

std::string make_link_as(uid_t id, const std::string& target, const std::string& path) {
  return run_in_forked_child([&] {
    if (!drop_privileges_to(id)) return std::string("could not drop privileges");
    if (::symlink(target.c_str(), path.c_str()) != 0) {
      return "symlink " + path + ": " + std::strerror(errno);
    }
    return std::string();
  });
}

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace qf::test
