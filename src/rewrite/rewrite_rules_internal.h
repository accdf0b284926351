// Internal to the rules: the replace-all loop the Received and Message-ID
// rules run, on its own, for the rules' tests, benchmarks and fuzz targets
// to check it against other engines. The helper reaches it only through
// apply_rewrite_rules. Pure; safe to call from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "src/rewrite/pattern_engine.h"

namespace qf {

// Returns `text` with every non-overlapping match of `pattern`, left to
// right, replaced by `replacement` expanded for that match (see
// expand_replacement in rewrite_rules.h). An empty match inserts the
// replacement and moves on by one character; none is taken where the
// previous match ended. Fails when a search does, and for text that is not
// UTF-8.
[[nodiscard]] std::expected<std::string, MatchError> replace_all_matches(
    std::string_view text, const MatchPattern& pattern, std::string_view replacement);

}  // namespace qf
