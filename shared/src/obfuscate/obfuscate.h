// Scrambling of built-in texts so that they cannot be read in the program
// file: each byte is XORed with a byte of a 32-byte key, cyclically. The key
// is the SHA-256 digest of a fixed key text, computed once per process on
// first use.
//
// pattern_key and reveal_pattern are safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qf {

using PatternKey = std::array<std::uint8_t, 32>;

// Returns the SHA-256 digest of the built-in key text. The first call
// computes it; concurrent first calls wait for that one.
const PatternKey& pattern_key();

// Returns SHA-256 of `bytes`.
PatternKey sha256(std::span<const std::uint8_t> bytes);

// Returns `bytes` with byte i XORed with key[i % 32]. Scrambling and
// revealing are the same operation.
std::string scramble(std::span<const std::uint8_t> bytes, const PatternKey& key);

// Returns the text of a stored pattern, revealed with pattern_key(). When
// the result is not valid UTF-8 the build is broken: the process ends with
// status 101 after writing "invalid decrypted UTF-8" to standard error.
std::string reveal_pattern(std::span<const std::uint8_t> stored);

// The built-in key text, 450 bytes.
std::string_view key_text();

}  // namespace qf
