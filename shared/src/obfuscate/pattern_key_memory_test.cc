// The pattern key when libcrypto's allocations fail. Its own executable:
// libcrypto takes another allocator only before its first allocation, and
// the key must not have been made yet.
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <string_view>

#include "shared/src/obfuscate/obfuscate.h"

namespace qf {
namespace {

constexpr std::string_view kKeyText =
#include "shared/src/obfuscate/key_text.inc"
    ;

// libcrypto's allocations from the `allowed_left`-th on fail, as they do once
// memory has run out; negative: none fails.
long allowed_left = -1;

bool allocation_fails() {
  if (allowed_left < 0) return false;
  if (allowed_left == 0) return true;
  --allowed_left;
  return false;
}

void* failing_malloc(std::size_t size, const char*, int) {
  return allocation_fails() ? nullptr : std::malloc(size);
}
void* failing_realloc(void* old, std::size_t size, const char*, int) {
  return allocation_fails() ? nullptr : std::realloc(old, size);
}
void plain_free(void* memory, const char*, int) { std::free(memory); }

// Every way the key's digest can run out of memory is reported as that, and
// none is kept: once memory is back, the key is made.
TEST(PatternKey, FailedAllocationsAreMemoryAndAreNotKept) {
  ASSERT_EQ(CRYPTO_set_mem_functions(failing_malloc, failing_realloc, plain_free), 1)
      << "libcrypto allocated before the test";
  // libcrypto's own set-up fails for good when memory runs out in it, so the
  // helper has it done at start-up; here another digest does it.
  ASSERT_TRUE(sha256(std::span<const std::uint8_t>()).has_value());

  const auto expected = sha256(
      {reinterpret_cast<const std::uint8_t*>(kKeyText.data()), kKeyText.size()});
  ASSERT_TRUE(expected.has_value());
  long failures = 0;
  for (long allowed = 0; allowed < 100; ++allowed) {
    SCOPED_TRACE(allowed);
    allowed_left = allowed;
    const auto key = pattern_key();
    allowed_left = -1;
    if (key) break;
    ++failures;
    EXPECT_TRUE(key.error().out_of_memory) << key.error().message;
  }
  EXPECT_GT(failures, 0) << "the digest made no allocation that could fail";
  EXPECT_EQ(pattern_key(), expected);
  // Kept now: no allocation is needed for it any more.
  allowed_left = 0;
  EXPECT_EQ(pattern_key(), expected);
  allowed_left = -1;
}

}  // namespace
}  // namespace qf
