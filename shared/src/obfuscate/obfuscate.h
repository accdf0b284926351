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
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qf {

using PatternKey = std::array<std::uint8_t, 32>;

// Returns the SHA-256 digest of the built-in key text, or why the digest
// could not be computed. The first call computes it; concurrent first
// calls wait for that one, and every call sees the same result.
const std::expected<PatternKey, std::string>& pattern_key();

// Returns SHA-256 of `bytes`, or the failure of the digest library.
[[nodiscard]] std::expected<PatternKey, std::string> sha256(std::span<const std::uint8_t> bytes);

// Returns `bytes` with byte i XORed with key[i % 32]. Scrambling and
// revealing are the same operation.
std::string scramble(std::span<const std::uint8_t> bytes, const PatternKey& key);

// Returns the text of a stored pattern, revealed with pattern_key(). A
// result that is not valid UTF-8 means a broken build and is returned as
// the error "invalid decrypted UTF-8"; so is a key that cannot be made.
[[nodiscard]] std::expected<std::string, std::string> reveal_pattern(
    std::span<const std::uint8_t> stored);

}  // namespace qf
