/*
 * Checks the digest, the key built from it and the XOR scrambling, each against the layer below.
 * Known SHA-256 bytes vouch for sha256, which then gives the expected value for pattern_key, and
 * stored texts made with scramble are fed to reveal_pattern.
 */
#include "shared/src/obfuscate/obfuscate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qf {
namespace {

// The result is a view, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The key text the program is built with, read from the same file.
constexpr std::string_view kKeyText =
#include "shared/src/obfuscate/key_text.inc"
    ;

// A failed key is recorded without ending the test; the fallback only lets the caller run on.
PatternKey key() {
  const auto made = pattern_key();
  EXPECT_TRUE(made.has_value());
  return made.value_or(PatternKey{});
}

TEST(Sha256, MatchesKnownDigests) {
  // FIPS 180-4 example "abc" and the empty message.
  const PatternKey abc = sha256(bytes_of("abc")).value();
  EXPECT_EQ(abc[0], 0xba);
  EXPECT_EQ(abc[1], 0x78);
  EXPECT_EQ(abc[31], 0xad);
  const PatternKey empty = sha256(bytes_of("")).value();
  EXPECT_EQ(empty[0], 0xe3);
  EXPECT_EQ(empty[31], 0x55);
}

TEST(PatternKey, IsTheDigestOfTheWholeKeyText) {
  EXPECT_EQ(kKeyText.size(), 450u);
  EXPECT_EQ(pattern_key(), sha256(bytes_of(kKeyText)));
}

TEST(PatternKey, ConcurrentFirstCallsSeeOneKey) {
  std::vector<std::expected<PatternKey, RevealError>> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size beforehand, so each thread writes its own element without a lock.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = pattern_key(); });
  for (auto& t : threads) t.join();
  for (const auto& key : seen) EXPECT_EQ(key, sha256(bytes_of(kKeyText)));
}

TEST(Scramble, UsesTheKeyCyclicallyAndUndoesItself) {
  const std::string text(38, 'a');
  const PatternKey k = key();
  const std::string stored = scramble(bytes_of(text), k);
  ASSERT_EQ(stored.size(), 38u);
  // The text runs 6 bytes past the 32-byte key: 32 % 32 = 0 and 37 % 32 = 5.
  EXPECT_EQ(static_cast<std::uint8_t>(stored[32]), 'a' ^ k[0]);
  EXPECT_EQ(static_cast<std::uint8_t>(stored[37]), 'a' ^ k[5]);
  EXPECT_NE(stored, text);
  EXPECT_EQ(reveal_pattern(bytes_of(stored)), text);
  EXPECT_EQ(reveal_pattern(bytes_of(stored)), reveal_pattern(bytes_of(stored)));
}

TEST(RevealPattern, TextThatIsNotUtf8IsABrokenBuild) {
  // Revealing gives back exactly these three bytes, and 0xFF occurs nowhere in valid UTF-8.
  const std::string stored = scramble(bytes_of("ok\xFF"), key());
  const auto revealed = reveal_pattern(bytes_of(stored));
  ASSERT_FALSE(revealed.has_value());
  EXPECT_EQ(revealed.error(), RevealError{.message = "invalid decrypted UTF-8"});
}

}  // namespace
}  // namespace qf
