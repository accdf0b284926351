// Splitting a message's header block into header records: a first line and
// the continuation lines that fold it. Parsing is loose and cannot fail.
// Pure functions; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

struct HeaderRecord {
  std::string name;  // before the first ':' of raw, trimmed, lower-cased
  std::string raw;   // the header's lines joined with CR LF, no terminator
  std::optional<std::string> replacement;  // full new text, set by a rule
  bool removed = false;
};

// Returns the headers of `block` in order. Lines end at LF (one CR before it
// is dropped); a line starting with a space or TAB continues the header
// before it, every other line, the empty one included, starts a header.
// REQUIRES: `block` is valid UTF-8.
std::vector<HeaderRecord> parse_header_block(std::string_view block);

}  // namespace qf
