/*
 * Turns the scrambled built-in patterns into compiled ones, taking each through reveal, compile
 * and a move to the heap before the next begins. The first failure ends the run: its error is
 * returned and the patterns compiled so far are freed. Stored patterns and the slots they fill are
 * paired by index alone, so the two lists must keep the same order.
 */
#include "src/rewrite/match_patterns.h"

#include <string>
#include <utility>

#include "shared/src/obfuscate/obfuscate.h"
#include "src/rewrite/match_patterns_internal.h"
#include "src/rewrite/stored_patterns.h"

namespace qf {

std::array<std::span<const std::uint8_t>, 3> stored_builtin_patterns() {
  return {stored::received_pattern, stored::message_id_pattern, stored::x_mailer_pattern};
}

std::expected<std::unique_ptr<MatchPattern>, PatternError> compile_stored_pattern(
    std::span<const std::uint8_t> stored, const MatchLimits& limits) {
  auto compiled = [&]() -> std::expected<MatchPattern, PatternError> {
    auto text = reveal_pattern(stored);  // released as soon as it is compiled
    if (!text) {
      return std::unexpected(PatternError{.out_of_memory = text.error().out_of_memory,
                                          .message = std::move(text.error().message)});
    }
    auto pattern = MatchPattern::compile(*text, limits);
    // An out-of-memory error passes on unchanged; the prefix marks only a text the engine turned
    // down.
    if (!pattern && !pattern.error().out_of_memory) {
      pattern.error().message.insert(0, "built-in pattern refused: ");
    }
    return pattern;
  }();
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return std::make_unique<MatchPattern>(std::move(*compiled));
}

std::expected<CompiledPatterns, PatternError> compile_match_patterns(const MatchLimits& limits) {
  CompiledPatterns patterns;
  // Slot i takes stored pattern i: index 1, say, is message-id in both lists.
  std::unique_ptr<MatchPattern>* const kSlots[] = {&patterns.received, &patterns.message_id,
                                                   &patterns.x_mailer};
  const auto stored = stored_builtin_patterns();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    auto compiled = compile_stored_pattern(stored[i], limits);
    if (!compiled) return std::unexpected(compiled.error());
    *kSlots[i] = std::move(*compiled);
  }
  return patterns;
}

}  // namespace qf
