// Test support, preloaded into the real helper (LD_PRELOAD): when the
// helper opens a file named "qf-probe-CALL", which it does only for a FILE
// command and so only once the filter is in place, the probe makes CALL
// from inside the helper. A forbidden call should end the process there and
// then. For "qf-probe-uname", a call on neither list, the open fails with
// the error the call got, so that it lands in the helper's log line for an
// unreadable queue file. Any other open goes to the C library unchanged.
// With QF_PROBE_REFUSE_NO_NEW_PRIVS=1 in the environment, prctl refuses
// PR_SET_NO_NEW_PRIVS with EINVAL, as a kernel that cannot filter might, so
// that the helper's start-up without its filter can be watched.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);
using PrctlFunction = int (*)(int, unsigned long, unsigned long, unsigned long, unsigned long);

// Looked up before main, not once the filter may be in place.
OpenFunction real_open = nullptr;
OpenFunction real_open64 = nullptr;
OpenAtFunction real_openat = nullptr;
OpenAtFunction real_openat64 = nullptr;
PrctlFunction real_prctl = nullptr;
bool refuse_no_new_privs = false;

__attribute__((constructor)) void look_up_real_functions() {
  real_open = reinterpret_cast<OpenFunction>(::dlsym(RTLD_NEXT, "open"));
  real_open64 = reinterpret_cast<OpenFunction>(::dlsym(RTLD_NEXT, "open64"));
  real_openat = reinterpret_cast<OpenAtFunction>(::dlsym(RTLD_NEXT, "openat"));
  real_openat64 = reinterpret_cast<OpenAtFunction>(::dlsym(RTLD_NEXT, "openat64"));
  real_prctl = reinterpret_cast<PrctlFunction>(::dlsym(RTLD_NEXT, "prctl"));
  const char* refuse = std::getenv("QF_PROBE_REFUSE_NO_NEW_PRIVS");
  refuse_no_new_privs = refuse != nullptr && std::strcmp(refuse, "1") == 0;
}

constexpr char kPrefix[] = "qf-probe-";

// 0 when `result` is no failure, else errno.
int error_of(long result) { return result == -1 ? errno : 0; }

// Changes the mode of an unnamed file made in `folder` (relative to the
// folder `dir`) to `mode`.
int change_mode(int dir, const std::string& folder, mode_t mode) {
  const int fd = real_openat(dir, folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const int error = error_of(::fchmod(fd, mode));
  ::close(fd);
  return error;
}

// Maps a page with `protection`, or maps it writable and then changes it
// to `protection`.
int map_page(int protection, bool change_later) {
  void* page = ::mmap(nullptr, 4096, change_later ? PROT_READ | PROT_WRITE : protection,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return errno;
  const int error = change_later ? error_of(::mprotect(page, 4096, protection)) : 0;
  ::munmap(page, 4096);
  return error;
}

// Makes the call that `path` (relative to the folder `dir`) names, if it
// names one. Returns 0 when the open should go on, else the error number
// the open should fail with.
int probe(int dir, const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char* call = name + sizeof kPrefix - 1;
  const std::string folder = name == path ? "." : std::string(path, name - path);
  const std::string beside = folder + "/qf-probe-other";
  if (std::strcmp(call, "execve") == 0) {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ::execve("/bin/true", argv, environ);
  } else if (std::strcmp(call, "socket") == 0) {
    ::socket(AF_UNIX, SOCK_STREAM, 0);
  } else if (std::strcmp(call, "fork") == 0) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child > 0) ::waitpid(child, nullptr, 0);
  } else if (std::strcmp(call, "ptrace") == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
  } else if (std::strcmp(call, "uname") == 0) {
    utsname names{};
    return ::uname(&names) == 0 ? 0 : errno;
  } else if (std::strcmp(call, "fchmod-setuid") == 0) {
    return change_mode(dir, folder, 04755);
  } else if (std::strcmp(call, "fchmod-sticky") == 0) {
    return change_mode(dir, folder, 01644);
  } else if (std::strcmp(call, "fchmod-plain") == 0) {
    return change_mode(dir, folder, 0644);
  } else if (std::strcmp(call, "openat-setuid") == 0) {
    const int fd = real_openat(dir, folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 04755);
    if (fd < 0) return errno;
    ::close(fd);
  } else if (std::strcmp(call, "openat2") == 0) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    const long fd = ::syscall(SYS_openat2, dir, folder.c_str(), &how, sizeof how);
    if (fd < 0) return errno;
    ::close(static_cast<int>(fd));
  } else if (std::strcmp(call, "mkdirat-setgid") == 0) {
    return error_of(::mkdirat(dir, beside.c_str(), 02755));
  } else if (std::strcmp(call, "mmap-exec") == 0) {
    return map_page(PROT_READ | PROT_WRITE | PROT_EXEC, false);
  } else if (std::strcmp(call, "mprotect-exec") == 0) {
    return map_page(PROT_READ | PROT_EXEC, true);
  } else if (std::strcmp(call, "mmap-plain") == 0) {
    return map_page(PROT_READ | PROT_WRITE, true);
  } else if (std::strcmp(call, "unlinkat-folder") == 0) {
    return error_of(::unlinkat(dir, beside.c_str(), AT_REMOVEDIR));
  } else if (std::strcmp(call, "rename") == 0) {
    return error_of(::syscall(SYS_rename, path, beside.c_str()));
  } else if (std::strcmp(call, "unlink") == 0) {
    return error_of(::syscall(SYS_unlink, beside.c_str()));
  }
  return 0;
}

// Calls `real` unless `path` names a call whose error the open reports.
template <typename Real>
int open_unless_probed(int dir, const char* path, Real real) {
  if (const int error = probe(dir, path); error != 0) {
    errno = error;
    return -1;
  }
  return real();
}

}  // namespace

// The mode argument is there only with O_CREAT or O_TMPFILE.
#define QF_MODE_ARGUMENT(flags)                                               \
  int mode = 0;                                                              \
  if (((flags) & (O_CREAT | O_TMPFILE)) != 0) {                              \
    va_list arguments;                                                       \
    va_start(arguments, flags);                                              \
    mode = va_arg(arguments, int);                                           \
    va_end(arguments);                                                       \
  }

extern "C" {

int open(const char* path, int flags, ...) {
  QF_MODE_ARGUMENT(flags)
  return open_unless_probed(AT_FDCWD, path, [&] { return real_open(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  QF_MODE_ARGUMENT(flags)
  return open_unless_probed(AT_FDCWD, path, [&] { return real_open64(path, flags, mode); });
}

int openat(int dir, const char* path, int flags, ...) {
  QF_MODE_ARGUMENT(flags)
  return open_unless_probed(dir, path, [&] { return real_openat(dir, path, flags, mode); });
}

int openat64(int dir, const char* path, int flags, ...) {
  QF_MODE_ARGUMENT(flags)
  return open_unless_probed(dir, path, [&] { return real_openat64(dir, path, flags, mode); });
}

int prctl(int option, ...) {
  va_list arguments;
  va_start(arguments, option);
  unsigned long values[4];
  for (unsigned long& value : values) value = va_arg(arguments, unsigned long);
  va_end(arguments);
  if (option == PR_SET_NO_NEW_PRIVS && refuse_no_new_privs) {
    errno = EINVAL;
    return -1;
  }
  return real_prctl(option, values[0], values[1], values[2], values[3]);
}

}  // extern "C"
