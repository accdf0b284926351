#include "src/rewrite/match_patterns.h"

#include <string>
#include <utility>

#include "shared/src/obfuscate/obfuscate.h"
#include "src/rewrite/stored_patterns.h"

namespace qf {

std::expected<std::unique_ptr<MatchPattern>, std::string> compile_stored_pattern(
    std::span<const std::uint8_t> stored, const MatchLimits& limits) {
  auto compiled = [&]() -> std::expected<MatchPattern, std::string> {
    auto text = reveal_pattern(stored);  // released as soon as it is compiled
    if (!text) return std::unexpected(text.error());
    auto pattern = MatchPattern::compile(*text, limits);
    if (!pattern) return std::unexpected("built-in pattern refused: " + pattern.error());
    return pattern;
  }();
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return std::make_unique<MatchPattern>(std::move(*compiled));
}

std::expected<CompiledPatterns, std::string> compile_match_patterns(const MatchLimits& limits) {
  CompiledPatterns patterns;
  using Stored = std::span<const std::uint8_t>;
  const std::pair<std::unique_ptr<MatchPattern>*, Stored> kSlots[] = {
      {&patterns.received, stored::received_pattern},
      {&patterns.message_id, stored::message_id_pattern},
      {&patterns.x_mailer, stored::x_mailer_pattern},
  };
  for (auto [slot, stored] : kSlots) {
    auto compiled = compile_stored_pattern(stored, limits);
    if (!compiled) return std::unexpected(compiled.error());
    *slot = std::move(*compiled);
  }
  return patterns;
}

}  // namespace qf
