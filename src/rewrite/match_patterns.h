// The three built-in match patterns that recognise the mail server's
// branding. They are kept scrambled in the program and revealed and
// compiled anew for every processed message.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <span>

#include "src/rewrite/rewrite_rules.h"

namespace qf {

// Owns the three compiled patterns of one message.
struct CompiledPatterns {
  std::unique_ptr<RE2> received;
  std::unique_ptr<RE2> message_id;
  std::unique_ptr<RE2> x_mailer;

  RewritePatterns view() const { return {*received, *message_id, *x_mailer}; }
};

// Reveals and compiles the patterns in the order received, message-id,
// x-mailer. A pattern that cannot be revealed or compiled is a broken
// build: the process ends with status 101, nothing logged.
CompiledPatterns compile_match_patterns();

// Reveals one stored pattern and compiles it with the engine's default
// options (UTF-8, leftmost-first), releasing the text at once. Returns a
// pattern that is ok(); a text that cannot be revealed or compiled ends the
// process with status 101, nothing logged.
std::unique_ptr<RE2> compile_stored_pattern(std::span<const std::uint8_t> stored);

}  // namespace qf
