#include "src/rewrite/match_patterns.h"

#include <cstdlib>
#include <string>

#include "shared/src/obfuscate/obfuscate.h"
#include "src/rewrite/stored_patterns.h"

namespace qf {
namespace {

constexpr int kInternalErrorStatus = 101;

}  // namespace

std::unique_ptr<RE2> compile_stored_pattern(std::span<const std::uint8_t> stored) {
  // Default options, except that a refused pattern must not be reported on
  // standard error: the exit status alone tells of a broken build.
  RE2::Options options;
  options.set_log_errors(false);
  std::unique_ptr<RE2> pattern;
  {
    const std::string text = reveal_pattern(stored);
    pattern = std::make_unique<RE2>(text, options);
  }
  if (!pattern->ok()) std::_Exit(kInternalErrorStatus);
  return pattern;
}

CompiledPatterns compile_match_patterns() {
  CompiledPatterns patterns;
  patterns.received = compile_stored_pattern(stored::received_pattern);
  patterns.message_id = compile_stored_pattern(stored::message_id_pattern);
  patterns.x_mailer = compile_stored_pattern(stored::x_mailer_pattern);
  return patterns;
}

}  // namespace qf
