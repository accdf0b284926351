// The system-call filter the helper confines itself with once start-up is
// over: no new privileges, then a seccomp allowlist of the calls that the
// service makes, on every thread of the process. A forbidden call (one that
// only an attacker who runs code inside the helper would make: starting a
// program, a new process, a socket, tracing, mounts, kernel modules, keys)
// ends the process with SIGSYS; any other call not on the list fails with
// EPERM, so that a call a newer C library makes on a rare path becomes a
// failure the helper reports, not a dead helper.
//
// install_syscall_filter is called once, from the main thread. The tables
// are constant.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace qf {

// What a call of the allowlist may be given.
enum class CallArguments {
  Any,
  ReadLimitOnly,  // prlimit64 with no new limit: reading a limit, never setting one
  OwnProcess,     // tgkill to a thread of this process
  NoSetIdBits,    // fchmod with no set-user-ID, set-group-ID or sticky bit
  OpenNoSetIdBits,    // openat whose mode (for a file it creates) has none of those bits
  FolderNoSetIdBits,  // mkdirat likewise
  NotExecutable,  // mmap and mprotect without PROT_EXEC
  NoFolders,      // unlinkat of a file, never of a folder (no AT_REMOVEDIR)
};

struct AllowedCall {
  std::string_view name;  // as the kernel and libseccomp name it
  CallArguments arguments = CallArguments::Any;
};

// Every call the helper makes after start-up, on any path: serving commands,
// reading and rewriting queue files, writing and reopening the log, the
// reader thread's start and end, signals, the process's end. docs/
// syscall-filter.md says why each is there; a test keeps the two in step.
// Names the running architecture lacks are passed over.
inline constexpr std::array kAllowedCalls = {
    // Standard input and output, queue files, the log, the channel's eventfd.
    AllowedCall{"read"},
    AllowedCall{"write"},
    AllowedCall{"openat", CallArguments::OpenNoSetIdBits},
    AllowedCall{"close"},
    AllowedCall{"newfstatat"},
    AllowedCall{"readlinkat"},
    AllowedCall{"geteuid"},
    AllowedCall{"faccessat2"},
    AllowedCall{"ppoll"},
    // Writing a queue file back.
    AllowedCall{"fsync"},
    AllowedCall{"linkat"},
    AllowedCall{"renameat"},
    AllowedCall{"unlinkat", CallArguments::NoFolders},
    AllowedCall{"flock"},
    AllowedCall{"fallocate"},
    AllowedCall{"ftruncate"},
    AllowedCall{"fchown"},
    AllowedCall{"fchmod", CallArguments::NoSetIdBits},
    AllowedCall{"getrandom"},
    AllowedCall{"prlimit64", CallArguments::ReadLimitOnly},
    // The log's folder, made again when it went away.
    AllowedCall{"mkdirat", CallArguments::FolderNoSetIdBits},
    // Memory.
    AllowedCall{"mmap", CallArguments::NotExecutable},
    AllowedCall{"munmap"},
    AllowedCall{"mprotect", CallArguments::NotExecutable},
    AllowedCall{"madvise"},
    AllowedCall{"brk"},
    // Threads: locks, and the reader thread's first and last calls.
    AllowedCall{"futex"},
    AllowedCall{"rseq"},
    AllowedCall{"set_robust_list"},
    AllowedCall{"rt_sigprocmask"},
    AllowedCall{"exit"},
    // The SIGHUP handler's return, and a call it interrupted.
    AllowedCall{"rt_sigreturn"},
    AllowedCall{"restart_syscall"},
    // The clock, where the kernel offers no fast path for it.
    AllowedCall{"clock_gettime"},
    AllowedCall{"gettimeofday"},
    // Ending: the process's exit, and abort's signal to itself.
    AllowedCall{"exit_group"},
    AllowedCall{"getpid"},
    AllowedCall{"gettid"},
    AllowedCall{"tgkill", CallArguments::OwnProcess},
};

// Calls no path of the helper makes and that code an attacker got running
// inside it would want. Each ends the process (SIGSYS), whatever its
// arguments.
inline constexpr std::array<std::string_view, 44> kForbiddenCalls = {
    // Other programs and new processes.
    "execve", "execveat", "fork", "vfork", "clone", "clone3",
    // Other processes' memory, and tracing.
    "ptrace", "process_vm_readv", "process_vm_writev", "process_madvise", "pidfd_getfd", "kcmp",
    // The network.
    "socket", "socketpair", "connect", "bind", "listen", "accept", "accept4",
    // Mounts, namespaces and the root folder.
    "mount", "umount2", "pivot_root", "chroot", "unshare", "setns", "open_tree", "move_mount",
    "fsopen", "fsmount", "fsconfig", "open_by_handle_at",
    // The kernel itself: programs, modules, keys, a new kernel.
    "bpf", "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load",
    "add_key", "request_key", "keyctl", "perf_event_open", "userfaultfd",
    // A second way into the kernel that the filter does not see.
    "io_uring_setup", "io_uring_enter",
};

// Why the filter could not be installed.
struct SyscallFilterError {
  std::string step;      // e.g. "prctl(PR_SET_NO_NEW_PRIVS)", "seccomp_load"
  int error_number = 0;  // errno of that step

  // "{step}: {system text} (os error {error_number})".
  std::string describe() const;
};

// True when this build installs the filter. Sanitizer builds leave it out:
// their run-time starts threads and traces the process at exit.
bool syscall_filter_built_in();

// Sets no_new_privs and installs the filter on every thread of the
// process. Does nothing when the build leaves the filter out or the
// process runs under valgrind, which makes calls of its own. On failure nothing is installed,
// though no_new_privs may be set. REQUIRES: start-up is over, the patterns'
// key made (so the digest library has read its configuration file); no
// thread is started after this.
[[nodiscard]] std::expected<void, SyscallFilterError> install_syscall_filter();

}  // namespace qf
