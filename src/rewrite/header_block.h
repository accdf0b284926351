// Splitting a message's header block into header records: a first line and
// the continuation lines that fold it. Parsing is loose and cannot fail.
// Pure functions; safe to call from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

struct HeaderRecord {
  std::string name;  // before the first ':' of raw, trimmed, lower-cased
  // The header's lines joined with CR LF, no terminator. Where the block's
  // own line breaks are CR LF already (nearly always), this is a view of
  // the block itself, so a header no rule changes costs no copy; a header
  // folded with LF alone is rebuilt into `joined`, which raw then views.
  std::string_view raw;
  std::optional<std::string> replacement;  // full new text, set by a rule
  bool removed = false;
  std::shared_ptr<const std::string> joined;
};

// Returns the headers of `block` in order. Lines end at LF (one CR before it
// is dropped); a line starting with a space or TAB continues the header
// before it, every other line, the empty one included, starts a header.
// REQUIRES: `block` is valid UTF-8 and outlives the records, which view it.
std::vector<HeaderRecord> parse_header_block(std::string_view block);
// A string literal lives as long as the program.
inline std::vector<HeaderRecord> parse_header_block(const char* block) {
  return parse_header_block(std::string_view(block));
}
// A temporary text would be gone before its records are read.
std::vector<HeaderRecord> parse_header_block(std::string&& block) = delete;

}  // namespace qf
