/*
 * Scans a header block line by line for lines that start a header without a colon, and words one
 * warning from the result. non_header_warning takes the numbers from non_header_lines, lists the
 * first few, then walks the block again with line_at to fetch the first of them and cut_line to
 * shorten it. Both walks must split lines alike, or the quote would show another line than the
 * number names.
 */
#include "src/preview/non_header_lines.h"

#include <algorithm>

namespace qf::preview {
namespace {

bool is_continuation(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// The line of `block` numbered `number` (from 1), without its terminator.
std::string_view line_at(std::string_view block, std::size_t number) {
  // Needs a `number` that the block really has: past the last LF, find gives npos, npos + 1 wraps
  // to 0 and nothing more is removed.
  for (; number > 1; --number) block.remove_prefix(block.find('\n') + 1);
  std::string_view line = block.substr(0, block.find('\n'));
  // The size test tells whether an LF followed; a CR at the very end of the block stays part of
  // the line.
  if (line.ends_with('\r') && line.size() < block.size()) line.remove_suffix(1);
  return line;
}

// `line` cut to at most `limit` bytes, back to the start of the character
// the cut would fall into.
std::string_view cut_line(std::string_view line, std::size_t limit) {
  if (line.size() <= limit) return line;
  // line[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back: with limit 60 and a 3-byte character at 58 to 60, end
  // goes from 60 to 58.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return line.substr(0, end);
}

}  // namespace

std::vector<std::size_t> non_header_lines(std::string_view block) {
  std::vector<std::size_t> numbers;
  std::size_t number = 0;
  while (!block.empty()) {
    ++number;
    const std::size_t lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // An empty line is no continuation and has no colon, so it is counted.
    if ((number == 1 || !is_continuation(line)) && line.find(':') == std::string_view::npos) {
      numbers.push_back(number);
    }
    // A final LF leaves the block empty and ends the loop, so "Subject: a\n" is one line, not two.
    block.remove_prefix(lf == std::string_view::npos ? block.size() : lf + 1);
  }
  return numbers;
}

std::optional<std::string> non_header_warning(std::string_view block) {
  const std::vector<std::size_t> numbers = non_header_lines(block);
  if (numbers.empty()) return std::nullopt;

  std::string warning(kNonHeaderWarning);
  warning += numbers.size() == 1 ? ": line " : ": lines ";
  const std::size_t listed = std::min(numbers.size(), kListedNonHeaderLines);
  for (std::size_t i = 0; i < listed; ++i) {
    // " and " joins the last number only when all are listed; otherwise the count of the rest
    // brings its own: "2, 3, 5, 6, 7 and 2 more".
    if (i > 0) warning += i + 1 == listed && listed == numbers.size() ? " and " : ", ";
    warning += std::to_string(numbers[i]);
  }
  if (listed < numbers.size()) {
    warning += " and " + std::to_string(numbers.size() - listed) + " more";
  }
  const std::string_view first = line_at(block, numbers.front());
  const std::string_view quoted = cut_line(first, kQuotedLineBytes);
  warning += "; line " + std::to_string(numbers.front()) + " reads \"" + std::string(quoted) +
             (quoted.size() < first.size() ? "...\"" : "\"");
  return warning;
}

}  // namespace qf::preview
