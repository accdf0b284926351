// Internal to the built-in match patterns: the steps of
// compile_match_patterns on their own, for the patterns' tests and for the
// test support that compiles the same patterns with another engine. The
// helper reaches them only through compile_match_patterns. Safe to call
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "src/rewrite/pattern_engine.h"

namespace qf {

// The three built-in patterns as the program holds them, scrambled, in the
// order received, message-id, x-mailer; reveal_pattern (obfuscate.h) gives
// the text of each. The views stay valid as long as the program runs.
std::array<std::span<const std::uint8_t>, 3> stored_builtin_patterns();

// Reveals one stored pattern and compiles it with the engine's default
// options (UTF-8, leftmost-first; see pattern_engine.h), releasing the text
// at once. The engine says nothing on standard error about a text it
// refuses. The error says when memory ran out, revealing or compiling.
[[nodiscard]] std::expected<std::unique_ptr<MatchPattern>, PatternError> compile_stored_pattern(
    std::span<const std::uint8_t> stored, const MatchLimits& limits = {});

}  // namespace qf
