#include "src/rewrite/header_block.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "shared/src/text/text.h"

namespace qf {
namespace {

constexpr std::string_view kLineJoin = "\r\n";

constexpr std::uint64_t kEveryByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

// The 8 bytes of `word` with the ASCII capitals among them lower-cased,
// all at once: a byte gets 0x20 added where its low seven bits lie from
// 'A' to 'Z' and its high bit is clear. No sum carries into the next byte.
std::uint64_t lower_ascii_capitals(std::uint64_t word) {
  const std::uint64_t low_bits = word & ~kHighBits;
  const std::uint64_t from_a = low_bits + kEveryByte * (0x80 - 'A');
  const std::uint64_t beyond_z = low_bits + kEveryByte * (0x80 - 'Z' - 1);
  const std::uint64_t capitals = from_a & ~beyond_z & ~word & kHighBits;
  return word | (capitals >> 2);
}

// Calls `visit(at, size)` for the words of eight bytes that cover `size`
// bytes: the last word overlaps the one before it, and a text shorter than
// a word is one short word. Lower-casing a byte twice is harmless.
template <typename Visit>
void for_each_word(std::size_t size, Visit&& visit) {
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  if (size < kWord) {
    visit(0, size);
    return;
  }
  for (std::size_t at = 0; at + kWord <= size; at += kWord) visit(at, kWord);
  if (size % kWord != 0) visit(size - kWord, kWord);
}

}  // namespace

// In the memory the name has, so that a record reused for header after
// header allocates nothing for its name. A name of ASCII bytes, nearly
// every one, is lower-cased here, eight bytes at a time, which gives what
// the Unicode functions give for ASCII; a name with any other byte goes
// through them, and costs no memory for a lower-cased copy thrown away.
void set_header_name(std::string& name, std::string_view text) {
  const std::optional<std::string_view> ascii = ascii_header_name(text);
  if (!ascii) {
    name = to_lower(trim_white_space(text));
    return;
  }
  name.resize_and_overwrite(ascii->size(), [&](char* out, std::size_t) {
    for_each_word(ascii->size(), [&](std::size_t at, std::size_t size) {
      std::uint64_t word = 0;
      std::memcpy(&word, ascii->data() + at, size);
      word = lower_ascii_capitals(word);
      std::memcpy(out + at, &word, size);
    });
    return ascii->size();
  });
}

// A header begins at the start of the block and after each LF that is
// followed by neither a space nor a TAB. Counted in runs short enough for
// a byte-sized counter, which compilers turn into wide vector compares.
std::size_t count_headers(std::string_view block) {
  if (block.empty()) return 0;
  constexpr std::size_t kRun = 255;
  std::size_t count = 1;
  const std::size_t last = block.size() - 1;  // an LF here starts no line
  for (std::size_t run_start = 0; run_start < last; run_start += kRun) {
    const std::size_t run_end = std::min(last, run_start + kRun);
    unsigned char in_run = 0;
    for (std::size_t i = run_start; i < run_end; ++i) {
      const char next = block[i + 1];
      in_run += static_cast<unsigned char>((block[i] == '\n') & (next != ' ') & (next != '\t'));
    }
    count += in_run;
  }
  return count;
}

char* write_joined(std::string_view block, const HeaderSpan& span, char* out) {
  const std::string_view text = block.substr(span.begin, span.end - span.begin);
  if (span.lf_breaks == 0) {
    std::memmove(out, text.data(), text.size());
    return out + text.size();
  }
  std::size_t copied_to = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos;
       lf = text.find('\n', lf + 1)) {
    if (lf > 0 && text[lf - 1] == '\r') continue;
    std::memmove(out, text.data() + copied_to, lf - copied_to);
    out += lf - copied_to;
    std::memcpy(out, kLineJoin.data(), kLineJoin.size());
    out += kLineJoin.size();
    copied_to = lf + 1;
  }
  std::memmove(out, text.data() + copied_to, text.size() - copied_to);
  return out + (text.size() - copied_to);
}

// Joining the lines with CR LF gives the block's own text except where a
// break is an LF alone, so only a header with such breaks is rebuilt; any
// other is the block's own text, however many lines it has. The name is
// looked for in the whole text, so a ':' on a continuation line still
// ends it.
void set_header_record(HeaderRecord& record, std::string_view block, const HeaderSpan& span) {
  record.replacement.reset();
  record.removed = false;
  if (span.lf_breaks == 0) {
    record.joined.reset();
    record.raw = block.substr(span.begin, span.end - span.begin);
  } else {
    auto joined = std::make_shared<std::string>();
    // The operation may be handed more room than asked for; the size is
    // what was written.
    joined->resize_and_overwrite(joined_size(span), [&](char* out, std::size_t) {
      return static_cast<std::size_t>(write_joined(block, span, out) - out);
    });
    record.raw = *joined;
    record.joined = std::move(joined);
  }
  set_header_name(record.name, record.raw.substr(0, record.raw.find(':')));
}

std::vector<HeaderRecord> parse_header_block(std::string_view block) {
  std::vector<HeaderRecord> records;
  if (block.empty()) return records;
  // Allocated once, and no larger than needed even for a header folded
  // over thousands of lines.
  records.reserve(count_headers(block));
  HeaderCursor cursor(block);
  while (const std::optional<HeaderSpan> span = cursor.next()) {
    // Made in its place in the list, so its name is not moved once more.
    set_header_record(records.emplace_back(), block, *span);
  }
  return records;
}

}  // namespace qf
