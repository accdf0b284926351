// Test support: skips a test of the system-call filter where the filter
// cannot be seen at work. Header only; for GoogleTest test bodies.
#pragma once

#include <gtest/gtest.h>

#include "src/sandbox/syscall_filter.h"

// Skips the test in a build that leaves the filter out (sanitizer builds),
// and when `wrapped` is true: a helper run under a wrapper such as valgrind
// skips the filter by itself.
#define REQUIRE_FILTER(wrapped)                                                      \
  do {                                                                               \
    if (!::qf::syscall_filter_built_in()) GTEST_SKIP() << "this build leaves the filter out"; \
    if (wrapped) GTEST_SKIP() << "the helper runs under a wrapper";                  \
  } while (false)
