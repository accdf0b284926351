// Test support: header records made from text, for a test or fuzz target
// that needs a header as the rules see it without parsing a whole block.
// Pure; safe from any thread.
#pragma once

#include <string>

#include "src/rewrite/header_block.h"

namespace qf::test {

// Returns a record of `name` whose text `raw` it owns (parsed records view
// their block instead), neither removed nor replaced.
HeaderRecord owned_header_record(std::string name, std::string raw);

}  // namespace qf::test
