// Header blocks that the helper cuts into lines otherwise than a mail
// reader would: line ends that are CR alone (old Mac files), a file with
// no line end at all, and text with NUL bytes in it, which is mostly
// UTF-16. The helper skips a CR-only block with a warning and reads the
// others byte for byte, so each warning says what that comes to for the
// message at hand.
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/rewrite/message.h"

namespace qf::preview {

enum class LayoutFault {
  NulBytes,           // the block holds NUL bytes, but not in a UTF-16 pattern
  Utf16LittleEndian,  // UTF-16 text, low byte first
  Utf16BigEndian,     // UTF-16 text, high byte first
  CrOnlyLineEnds,     // no LF in the block, but CR
  NoLineEnd,          // the whole file is one line, with neither CR nor LF
};

// How much of the block's start is looked at to tell UTF-16 text.
inline constexpr std::size_t kUtf16SampleBytes = 64;

// Returns what is wrong with the header block of `content` (a whole queue
// file, cut as split_queue_file cuts it), or nothing for a block the
// helper reads as a mail reader does. NUL bytes come first: a block with
// them is UTF-16 when it starts with a byte-order mark, or when within its
// first kUtf16SampleBytes every other byte is NUL and none of the rest is.
std::optional<LayoutFault> find_layout_fault(std::string_view content);

// Returns the warning for `fault`: what the block is, then what the
// helper does with the message, as `rewrite` (what rewrite_message made
// of it) shows, e.g. "the file has no line end at all: the helper takes
// it for one header without a body, and removes it: the file would be
// left with a blank line only".
std::string layout_warning(LayoutFault fault, const MessageRewrite& rewrite);

}  // namespace qf::preview
