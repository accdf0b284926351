// The rewrite rules: stripping configured headers, branding Received
// headers, the Message-ID prefix, the X-Mailer header and the host-name map.
// Runs on the main thread inside queue-file processing; logs each change at
// DEBUG through log_line.
#pragma once

#include <re2/re2.h>

#include <span>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/rewrite/header_block.h"
#include "src/settings/rewrite_settings.h"

namespace qf {

// The three compiled match patterns, owned by the caller.
struct RewritePatterns {
  const RE2& received;
  const RE2& message_id;
  const RE2& x_mailer;
};

// Applies the rules to every record in order, setting `removed` or
// `replacement`, and returns the number of headers removed or replaced
// (each header counted once).
std::size_t apply_rewrite_rules(std::vector<HeaderRecord>& records,
                                const RewriteSettings& settings,
                                const RewritePatterns& patterns);

// Returns `text` with every non-overlapping match of `pattern`, left to
// right, replaced by `replacement` expanded for that match (see
// expand_replacement). An empty match inserts the replacement and moves on
// by one character.
std::string replace_all_matches(std::string_view text, const RE2& pattern,
                                std::string_view replacement);

// Appends `replacement` to `out` with its group references expanded against
// `groups` (groups[0] is the whole match; an empty view with a null data
// pointer is a group that did not take part): "$$" is a "$"; "$name" or
// "${name}" refers to a group by number (all digits) or by name; an unknown
// group inserts nothing; a "$" without a valid reference stays literal.
void expand_replacement(std::string_view replacement, const RE2& pattern,
                        std::span<const std::string_view> groups, std::string& out);

// Returns `text` with every non-overlapping occurrence of `from` replaced by
// `to`, left to right; replaced text is not searched again.
// REQUIRES: `from` is not empty.
std::string replace_all_literal(std::string_view text, std::string_view from,
                                std::string_view to);

}  // namespace qf
