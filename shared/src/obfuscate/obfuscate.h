// Scrambling of built-in texts so that they cannot be read in the program
// file: each byte is XORed with a byte of a 32-byte key, cyclically. The key
// is the SHA-256 digest of a fixed key text, computed on first use and kept
// for the rest of the process once it was made.
//
// pattern_key and reveal_pattern are safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qf {

using PatternKey = std::array<std::uint8_t, 32>;

// Why a digest or a stored text could not be had.
struct RevealError {
  // True when memory ran out: nothing is wrong with the program, and a
  // later attempt may succeed. Otherwise the build or the digest library
  // is broken.
  bool out_of_memory = false;
  std::string message;

  friend bool operator==(const RevealError&, const RevealError&) = default;
};

// Returns the SHA-256 digest of the built-in key text, or why the digest
// could not be computed. The first call that succeeds keeps the key, and
// every later call returns it; a failed call keeps nothing, so the next
// one tries again. Concurrent calls wait for each other.
[[nodiscard]] std::expected<PatternKey, RevealError> pattern_key();

// Returns SHA-256 of `bytes`, or the failure of the digest library.
[[nodiscard]] std::expected<PatternKey, RevealError> sha256(std::span<const std::uint8_t> bytes);

// Returns `bytes` with byte i XORed with key[i % 32]. Scrambling and
// revealing are the same operation.
std::string scramble(std::span<const std::uint8_t> bytes, const PatternKey& key);

// Returns the text of a stored pattern, revealed with pattern_key(). A
// result that is not valid UTF-8 means a broken build and is returned as
// the error "invalid decrypted UTF-8"; a key that cannot be made returns
// the key's error. Throws std::bad_alloc when the text's own memory cannot
// be had.
[[nodiscard]] std::expected<std::string, RevealError> reveal_pattern(
    std::span<const std::uint8_t> stored);

}  // namespace qf
