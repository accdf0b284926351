// What every fuzz target uses to report a broken invariant: the failed
// condition and its place on standard error, then abort(), which libFuzzer
// records as a crash together with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qf::fuzz {

[[noreturn]] inline void invariant_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace qf::fuzz

#define QF_FUZZ_CHECK(condition)                                         \
  do {                                                                   \
    if (!(condition)) {                                                  \
      ::qf::fuzz::invariant_failed(#condition, __FILE__, __LINE__);      \
    }                                                                    \
  } while (false)
