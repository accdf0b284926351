// The three built-in match patterns that recognise the mail server's
// branding. They are kept scrambled in the program and revealed and
// compiled anew for every processed message.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "src/rewrite/pattern_engine.h"
#include "src/rewrite/rewrite_rules.h"

namespace qf {

// Owns the three compiled patterns of one message.
struct CompiledPatterns {
  std::unique_ptr<MatchPattern> received;
  std::unique_ptr<MatchPattern> message_id;
  std::unique_ptr<MatchPattern> x_mailer;

  // The patterns, with the host-name search when one is given.
  RewritePatterns view(const HostnameSearch* hostnames = nullptr) const {
    return {*received, *message_id, *x_mailer, hostnames};
  }
};

// Reveals and compiles the patterns in the order received, message-id,
// x-mailer. A pattern that cannot be revealed or compiled means a broken
// build, unless the error says that memory ran out (in libcrypto, making
// the key, or in the engine), which a later attempt may not meet; the error
// says which step failed, and nothing is logged. The text's own
// allocations throw std::bad_alloc. The searches get `limits`: by default
// the largest, so that no header hits one; tests pass small ones to reach
// the error path.
[[nodiscard]] std::expected<CompiledPatterns, PatternError> compile_match_patterns(
    const MatchLimits& limits = {});

}  // namespace qf
