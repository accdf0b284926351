// Test support: makes the calling thread's allocations fail from a chosen
// one on, for tests of what a failed allocation does wherever it happens.
// Linking this library replaces malloc, calloc and realloc for the whole
// test program (operator new, libcrypto and the pattern engine allocate
// through them); they pass every call on to the C library's own, except on
// a thread where a FailingAllocations is alive.
//
//   {
//     qf::test::FailingAllocations failing(10);  // the 11th and later fail
//     result = do_the_thing();
//   }
//
// All later ones failing is memory that has run out; only the one failing
// is a large request refused while small ones still succeed, which lets
// the code that handles the failure allocate.
#pragma once

#include <cstddef>

namespace qf::test {

// False in a build whose sanitizer brings its own allocator in place of
// malloc; FailingAllocations then changes nothing.
bool allocations_can_fail();

// Which allocations fail once the allowed ones are made.
enum class Failing {
  ThatAndLater,  // every one from then on
  OnlyThat,      // the next one alone
};

class FailingAllocations {
 public:
  // The thread's next `allowed` allocations succeed, then the next one
  // fails, and with ThatAndLater every later one too, until this goes away.
  // REQUIRES: no other FailingAllocations is alive on the thread.
  explicit FailingAllocations(std::size_t allowed, Failing how = Failing::ThatAndLater);
  ~FailingAllocations();
  // Holds the thread's one count of allowed allocations.
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // How many allocations have failed on the thread since this was made.
  std::size_t failed() const;
};

}  // namespace qf::test
