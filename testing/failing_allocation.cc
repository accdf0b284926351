#include "testing/failing_allocation.h"

#include <cerrno>
#include <cstdlib>

namespace qf::test {
namespace {

// Plain thread-locals: reading them allocates nothing and runs no
// initialiser, which a replaced malloc must not do.
thread_local bool armed = false;
thread_local bool only_one = false;
thread_local std::size_t allowed_left = 0;
thread_local std::size_t failed_count = 0;

// Unused where the sanitizers keep their own allocator and the
// replacements below are compiled out.
[[maybe_unused]] bool this_allocation_fails() {
  if (!armed) return false;
  if (allowed_left > 0) {
    --allowed_left;
    return false;
  }
  if (only_one && failed_count > 0) return false;
  ++failed_count;
  return true;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
bool allocations_can_fail() { return false; }
#else
bool allocations_can_fail() { return true; }
#endif

FailingAllocations::FailingAllocations(std::size_t allowed, Failing how) {
  allowed_left = allowed;
  only_one = how == Failing::OnlyThat;
  failed_count = 0;
  armed = true;
}

FailingAllocations::~FailingAllocations() { armed = false; }

std::size_t FailingAllocations::failed() const { return failed_count; }

}  // namespace qf::test

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The C library's own allocator under its internal names, which it exports
// for replacements such as these.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);

void* malloc(std::size_t size) noexcept {
  if (qf::test::this_allocation_fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  if (qf::test::this_allocation_fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* old, std::size_t size) noexcept {
  if (qf::test::this_allocation_fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(old, size);
}
}
#endif
