// Finding the lines of a header block that are no header: a line that
// begins a header but holds no ":". They show up when a file has no blank
// line between its headers and its body, so that the whole file is taken
// as header block and its body would be rewritten as headers. Pure
// functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::preview {

// How many line numbers the warning lists before it only counts the rest.
inline constexpr std::size_t kListedNonHeaderLines = 5;

// How much of the first such line the warning quotes, in bytes at most.
inline constexpr std::size_t kQuotedLineBytes = 60;

// Returns the numbers (from 1, the block's first line being the file's
// first) of the lines of `block` that begin a header and hold no ":",
// the empty line included. Lines end at LF, a CR before it is dropped; a
// line that starts with a space or TAB continues the header before it and
// is not counted, except as the block's first line.
std::vector<std::size_t> non_header_lines(std::string_view block);

// The warning for such lines, without the lines it names.
inline constexpr std::string_view kNonHeaderWarning =
    "no blank line before the body? these lines will be rewritten as headers";

// Returns the warning for a block with such lines, or nothing:
// kNonHeaderWarning, then ": lines 12, 13, 15, 16, 17 and 8 more; line 12
// reads \"Hello Anna,\"". The quote is cut after at most
// kQuotedLineBytes, never inside a UTF-8 character.
// REQUIRES: `block` is valid UTF-8.
std::optional<std::string> non_header_warning(std::string_view block);

}  // namespace qf::preview
