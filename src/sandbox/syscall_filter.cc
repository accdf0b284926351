#include "src/sandbox/syscall_filter.h"

#include <errno.h>
#include <seccomp.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "shared/src/fileio/file_io.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QF_VALGRIND_CHECK 1
#endif

namespace qf {
namespace {

// A filter being built; released whether it was loaded or not.
using FilterContext = std::unique_ptr<void, decltype(&seccomp_release)>;

std::unexpected<SyscallFilterError> failed(std::string step, int error_number) {
  return std::unexpected(SyscallFilterError{std::move(step), error_number});
}

// libseccomp returns negative errno values.
std::unexpected<SyscallFilterError> failed_call(std::string_view call, int result) {
  return failed("seccomp_rule_add(" + std::string(call) + ")", -result);
}

bool under_valgrind() {
#ifdef QF_VALGRIND_CHECK
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

// Argument `index` of a call must equal `value`. (libseccomp's SCMP_A*
// macros build the same with C compound literals.)
scmp_arg_cmp argument_equals(unsigned index, scmp_datum_t value) {
  return scmp_arg_cmp{.arg = index, .op = SCMP_CMP_EQ, .datum_a = value, .datum_b = 0};
}

// Argument `index` of a call, masked with `mask`, must be 0.
scmp_arg_cmp argument_lacks(unsigned index, scmp_datum_t mask) {
  return scmp_arg_cmp{.arg = index, .op = SCMP_CMP_MASKED_EQ, .datum_a = mask, .datum_b = 0};
}

int add_allowed(scmp_filter_ctx ctx, int number, CallArguments arguments) {
  switch (arguments) {
    case CallArguments::Any:
      return seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number, 0);
    case CallArguments::ReadLimitOnly:
      // prlimit64(pid, resource, new_limit, old_limit)
      return seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number, 1, argument_equals(2, 0));
    case CallArguments::OwnProcess:
      // tgkill(tgid, tid, signal)
      return seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number, 1,
                              argument_equals(0, static_cast<scmp_datum_t>(::getpid())));
    case CallArguments::NoSetIdBits:
      // fchmod(fd, mode)
      return seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number, 1,
                              argument_lacks(1, S_ISUID | S_ISGID | S_ISVTX));
    case CallArguments::OpenNoSetIdBits:
      // openat(folder, path, flags, mode)
      return seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number, 1,
                              argument_lacks(3, S_ISUID | S_ISGID | S_ISVTX));
    case CallArguments::FolderNoSetIdBits:
      // mkdirat(folder, path, mode)
      return seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number, 1,
                              argument_lacks(2, S_ISUID | S_ISGID | S_ISVTX));
    case CallArguments::NotExecutable:
      // mmap(address, length, protection, ...), mprotect(address, length,
      // protection)
      return seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number, 1, argument_lacks(2, PROT_EXEC));
    case CallArguments::NoFolders:
      // unlinkat(folder, path, flags)
      return seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number, 1, argument_lacks(2, AT_REMOVEDIR));
  }
  return -EINVAL;
}

std::expected<void, SyscallFilterError> build_and_load() {
  FilterContext ctx(seccomp_init(SCMP_ACT_ERRNO(EPERM)), &seccomp_release);
  if (!ctx) return failed("seccomp_init", ENOMEM);
  // A call through another architecture's entry (a 32-bit call from this
  // 64-bit process) carries numbers the lists do not mean: it ends the
  // process too. Every call the filter refuses goes to the kernel's log,
  // where an administrator finds which call a helper that died or failed
  // was refused. Failed calls report the kernel's own error numbers. The
  // filter looks a call up in a tree sorted by number rather than down a
  // list, since every call the helper makes passes through it.
  struct Attribute {
    scmp_filter_attr attribute;
    std::uint32_t value;
    std::string_view name;
  };
  const Attribute kAttributes[] = {
      {SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS, "SCMP_FLTATR_ACT_BADARCH"},
      {SCMP_FLTATR_CTL_TSYNC, 1, "SCMP_FLTATR_CTL_TSYNC"},
      {SCMP_FLTATR_CTL_LOG, 1, "SCMP_FLTATR_CTL_LOG"},
      {SCMP_FLTATR_API_SYSRAWRC, 1, "SCMP_FLTATR_API_SYSRAWRC"},
      {SCMP_FLTATR_CTL_OPTIMIZE, 2, "SCMP_FLTATR_CTL_OPTIMIZE"},
  };
  for (const Attribute& a : kAttributes) {
    if (const int rc = seccomp_attr_set(ctx.get(), a.attribute, a.value); rc < 0) {
      return failed("seccomp_attr_set(" + std::string(a.name) + ")", -rc);
    }
  }

  for (const AllowedCall& call : kAllowedCalls) {
    const int number = seccomp_syscall_resolve_name(std::string(call.name).c_str());
    if (number == __NR_SCMP_ERROR) continue;
    if (const int rc = add_allowed(ctx.get(), number, call.arguments); rc < 0) {
      return failed_call(call.name, rc);
    }
  }
  for (const std::string_view name : kForbiddenCalls) {
    const int number = seccomp_syscall_resolve_name(std::string(name).c_str());
    if (number == __NR_SCMP_ERROR) continue;
    if (const int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_KILL_PROCESS, number, 0); rc < 0) {
      return failed_call(name, rc);
    }
  }
  if (const int rc = seccomp_load(ctx.get()); rc != 0) {
    // With TSYNC a positive value is the thread that could not be synced.
    return failed("seccomp_load", rc < 0 ? -rc : ESRCH);
  }
  return {};
}

}  // namespace

std::string SyscallFilterError::describe() const {
  return step + ": " + FileError::from_errno(error_number).describe();
}

bool syscall_filter_built_in() {
#ifdef QF_SYSCALL_FILTER
  return true;
#else
  return false;
#endif
}

std::expected<void, SyscallFilterError> install_syscall_filter() {
  if (!syscall_filter_built_in() || under_valgrind()) return {};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return failed("prctl(PR_SET_NO_NEW_PRIVS)", errno);
  }
  auto loaded = build_and_load();
  // openat2 is not on the list: asking for it now would only be refused,
  // with a line in the kernel's log each time.
  if (loaded) stop_asking_for_openat2();
  return loaded;
}

}  // namespace qf
