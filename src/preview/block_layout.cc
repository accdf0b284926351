/*
 * Sorts a header block by its raw bytes into at most one layout fault, then words a warning from
 * that fault and the outcome of the rewrite. The tests in find_layout_fault run in a fixed order
 * and the first hit wins. layout_warning joins a fixed description of the fault to a sentence
 * picked mainly by the outcome. The two calls share no state, so the fault and the rewrite passed
 * in have to come from the same message.
 */
#include "src/preview/block_layout.h"

#include <algorithm>

namespace qf::preview {
namespace {

// UTF-16 text of the mostly ASCII characters of headers has a NUL as every
// other byte, the high one.
std::optional<LayoutFault> utf16_order(std::string_view block) {
  // The marks are tested before the count because a mark's own pair holds no NUL: the count would
  // come out one short of `pairs` and miss the text.
  if (block.starts_with("\xFF\xFE")) return LayoutFault::Utf16LittleEndian;
  if (block.starts_with("\xFE\xFF")) return LayoutFault::Utf16BigEndian;
  // Rounded down to an even size so that block[i + 1] stays inside the block: 7 bytes give a
  // sample of 6, with pairs at 0, 2 and 4.
  const std::size_t sample = std::min(block.size(), kUtf16SampleBytes) & ~std::size_t{1};
  // With no pairs, both counts would equal `pairs` at zero and a one-byte block would pass for
  // little-endian.
  if (sample == 0) return std::nullopt;
  std::size_t even_nuls = 0, odd_nuls = 0;
  for (std::size_t i = 0; i < sample; i += 2) {
    if (block[i] == '\0') ++even_nuls;
    if (block[i + 1] == '\0') ++odd_nuls;
  }
  const std::size_t pairs = sample / 2;
  // "A\0B\0" gives odd_nuls 2, even_nuls 0 and pairs 2. A single character with a non-zero high
  // byte in the sample breaks the match.
  if (odd_nuls == pairs && even_nuls == 0) return LayoutFault::Utf16LittleEndian;
  if (even_nuls == pairs && odd_nuls == 0) return LayoutFault::Utf16BigEndian;
  return std::nullopt;
}

std::string_view what_it_is(LayoutFault fault) {
  switch (fault) {
    case LayoutFault::NulBytes:
      return "the header block holds NUL bytes";
    case LayoutFault::Utf16LittleEndian:
      return "the header block is UTF-16 text (little-endian), not UTF-8";
    case LayoutFault::Utf16BigEndian:
      return "the header block is UTF-16 text (big-endian), not UTF-8";
    case LayoutFault::CrOnlyLineEnds:
      return "line ends are CR only (no LF in the header block)";
    case LayoutFault::NoLineEnd:
      return "the file has no line end at all";
  }
  return {};
}

// What the helper makes of a file without any line end: all of it is one
// header line.
std::string one_header(const MessageRewrite& rewrite) {
  const std::string taken = "the helper takes it for one header without a body";
  if (rewrite.outcome == MessageOutcome::NoChange) {
    return taken + "; no rule changes that header here, so the file stays as it is";
  }
  // One removing event is enough, since the file holds no other header.
  const bool removed = std::any_of(rewrite.events.begin(), rewrite.events.end(),
                                   [](const RuleEvent& event) { return event.removes(); });
  if (removed) return taken + ", and removes it: the file would be left with a blank line only";
  return taken + ", and writes it back with a line end and a blank line after it";
}

std::string what_the_helper_does(LayoutFault fault, const MessageRewrite& rewrite) {
  switch (rewrite.outcome) {
    case MessageOutcome::NotUtf8:
      return "the helper skips it as not UTF-8, and the file stays as it is";
    case MessageOutcome::CrOnly:
      return "the helper skips it with a warning, and the file stays as it is";
    case MessageOutcome::NoHeaders:
      return "the helper finds no header in it, and the file stays as it is";
    case MessageOutcome::MatchFailed:
      return "a pattern search fails, and the file stays as it is";
    case MessageOutcome::TooLarge:
      return "the rewritten file would be over max_message_size, and the file stays as it is";
    case MessageOutcome::NoChange:
    case MessageOutcome::DryRun:
    case MessageOutcome::Changed:
      break;
  }
  // Comes after the switch because one_header tells apart only unchanged, removed and written
  // back; a skipped file would be described as written back.
  if (fault == LayoutFault::NoLineEnd) return one_header(rewrite);
  if (rewrite.outcome == MessageOutcome::NoChange) {
    return "the helper reads it byte for byte and finds nothing a rule changes, so the file "
           "stays as it is";
  }
  return "the helper reads it byte for byte and rewrites what the rules find, NUL bytes kept";
}

}  // namespace

std::optional<LayoutFault> find_layout_fault(std::string_view content) {
  const std::string_view block = split_queue_file(content).header_block;
  // Tested before the line ends: UTF-16 text can contain LF bytes, and the LF test below would
  // then report no fault.
  if (block.find('\0') != std::string_view::npos) {
    return utf16_order(block).value_or(LayoutFault::NulBytes);
  }
  if (has_cr_only_line_ends(block)) return LayoutFault::CrOnlyLineEnds;
  if (block.find('\n') != std::string_view::npos) return std::nullopt;
  // Cut at a blank line, a block without a line end is an ordinary
  // one-header block; an empty file has no header at all.
  if (!block.empty() && block.size() == content.size()) return LayoutFault::NoLineEnd;
  return std::nullopt;
}

std::string layout_warning(LayoutFault fault, const MessageRewrite& rewrite) {
  return std::string(what_it_is(fault)) + ": " + what_the_helper_does(fault, rewrite);
}

}  // namespace qf::preview
