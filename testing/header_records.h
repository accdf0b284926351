// Test support: header records made from text, for a test or fuzz target
// that needs a header as the rules see it without parsing a whole block,
// and the file that records make when written back, assembled plainly as
// the yardstick of the core's own writer. Pure; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "src/rewrite/header_block.h"
#include "src/rewrite/message.h"

namespace qf::test {

// Returns a record of `name` whose text `raw` it owns (parsed records view
// their block instead), neither removed nor replaced.
HeaderRecord owned_header_record(std::string name, std::string raw);

// Returns the file as written back: each kept record (its replacement, else
// its raw text) with CR LF, then the block line ending, then the body.
std::string assemble_queue_file(const std::vector<HeaderRecord>& records,
                                const QueueFileParts& parts);

}  // namespace qf::test
