// Splitting a message's header block into header records: a first line and
// the continuation lines that fold it. Parsing is loose and cannot fail.
// Pure functions; safe to call from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Returns how many headers HeaderCursor finds in `block`, counted by one
// look at each byte, without finding where they lie.
std::size_t count_headers(std::string_view block);

// Where one header lies in its block: from the start of its first line
// to `end`, the end of its last line (before that line's terminator).
// `lf_breaks` of the line breaks inside it are an LF alone, not CR LF.
struct HeaderSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t lf_breaks = 0;
};

// Where among 64 bytes of a text the LFs are and the bytes beyond ASCII:
// bit i stands for byte i.
struct WindowMasks {
  std::uint64_t line_feeds = 0;
  std::uint64_t beyond_ascii = 0;
};

// The masks of the first `count` bytes at `bytes`, at most 64, one by one.
inline WindowMasks window_masks_bytewise(const char* bytes, std::size_t count) {
  WindowMasks masks;
  for (std::size_t i = 0; i < count; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    masks.line_feeds |= static_cast<std::uint64_t>(byte == '\n') << i;
    masks.beyond_ascii |= static_cast<std::uint64_t>(byte >> 7) << i;
  }
  return masks;
}

// The masks of the 64 bytes at `bytes`.
inline WindowMasks window_masks(const char* bytes) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  WindowMasks masks;
  for (int i = 0; i < 4; ++i) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * i));
    const auto bits = [](int mask) {
      return static_cast<std::uint64_t>(static_cast<std::uint16_t>(mask));
    };
    masks.line_feeds |= bits(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, lf))) << (16 * i);
    masks.beyond_ascii |= bits(_mm_movemask_epi8(chunk)) << (16 * i);
  }
  return masks;
#else
  return window_masks_bytewise(bytes, 64);
#endif
}

// Finds the LFs of a text from left to right. It looks at 64 bytes at a
// time and keeps where their LFs are, so that the next LF of a short line
// costs a few instructions rather than a call of the C library's search.
// Not thread-safe; the text must outlive it.
class LineFeeds {
 public:
  explicit LineFeeds(std::string_view text) : text_(text) { load(0); }

  // The first LF at or after `from`, npos when there is none; `from` is
  // never less than in the call before.
  std::size_t next(std::size_t from) {
    if (from - window_ >= 64) {
      load(from);
    } else {
      mask_ &= ~std::uint64_t{0} << (from - window_);
    }
    while (mask_ == 0) {
      if (window_ + 64 >= text_.size()) return std::string_view::npos;
      load(window_ + 64);
    }
    return window_ + static_cast<std::size_t>(std::countr_zero(mask_));
  }

 private:
  void load(std::size_t at) {
    window_ = at;
    if (at >= text_.size()) {
      mask_ = 0;
    } else if (text_.size() - at >= 64) {
      mask_ = window_masks(text_.data() + at).line_feeds;
    } else {
      mask_ = window_masks_bytewise(text_.data() + at, text_.size() - at).line_feeds;
    }
  }

  std::string_view text_;
  std::size_t window_ = 0;  // where the 64 bytes `mask_` stands for start
  std::uint64_t mask_ = 0;  // the LFs among them not yet passed
};

// Walks the headers of a block in order, one at a time, so that a caller
// holds no list of them all. Lines end at LF (one CR before it belongs to
// the terminator); a line starting with a space or TAB continues the header
// before it, every other line, the empty one included, starts a header.
// Not thread-safe; the block must outlive the cursor.
class HeaderCursor {
 public:
  explicit HeaderCursor(std::string_view block) : block_(block), line_feeds_(block) {}

  // Returns the next header, or nullopt after the last one. Inline: it
  // runs once for every header of every message.
  std::optional<HeaderSpan> next() {
    if (line_start_ >= block_.size()) return std::nullopt;
    HeaderSpan span{.begin = line_start_};
    // One line per turn; the header goes on while the line after it starts
    // with a space or a TAB.
    while (true) {
      const std::size_t lf = line_feeds_.next(line_start_);
      if (lf == std::string_view::npos) {
        span.end = line_start_ = block_.size();  // last line, no LF after it
        return span;
      }
      const bool crlf = lf > line_start_ && block_[lf - 1] == '\r';
      span.end = crlf ? lf - 1 : lf;
      line_start_ = lf + 1;
      if (line_start_ >= block_.size() ||
          (block_[line_start_] != ' ' && block_[line_start_] != '\t')) {
        return span;
      }
      if (!crlf) ++span.lf_breaks;
    }
  }

  // Where the next header starts; the block's size after the last one.
  std::size_t position() const { return line_start_; }

 private:
  std::string_view block_;
  LineFeeds line_feeds_;
  std::size_t line_start_ = 0;
};

// The size of the header's lines joined with CR LF.
inline std::size_t joined_size(const HeaderSpan& span) {
  return span.end - span.begin + span.lf_breaks;
}

// Writes the lines of the header at `span` of `block` joined with CR LF,
// joined_size(span) bytes, to `out` and returns the end of what it wrote.
// `out` may point into the block itself, at most at block.data() +
// span.begin - span.lf_breaks: each line then lands at or before where it
// is read from, and before anything of the header still to be read.
char* write_joined(std::string_view block, const HeaderSpan& span, char* out);

// The name that `text`, a header's text before its first ':', gives,
// trimmed of ASCII white space (TAB to CR, and the space), when every byte
// of it is ASCII: its capitals lowered, it is the record's name. nullopt
// for a name beyond ASCII, which takes the Unicode trimming and case
// mapping. Inline: it runs for every header of every message.
inline std::optional<std::string_view> ascii_header_name(std::string_view text) {
  const auto is_white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
  // Eight bytes at a time; the last word may overlap the one before it.
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  std::uint64_t all_bytes = 0;
  if (text.size() < kWord) {
    for (const char c : text) all_bytes |= static_cast<unsigned char>(c);
  } else {
    std::uint64_t word = 0;
    for (std::size_t at = 0; at + kWord <= text.size(); at += kWord) {
      std::memcpy(&word, text.data() + at, kWord);
      all_bytes |= word;
    }
    std::memcpy(&word, text.data() + text.size() - kWord, kWord);
    all_bytes |= word;
  }
  if ((all_bytes & kHighBits) != 0) return std::nullopt;
  return text;
}

// Sets `name` to to_lower(trim_white_space(text)), the record's name of a
// header whose text before its first ':' is `text`, in the memory `name`
// already has.
void set_header_name(std::string& name, std::string_view text);

// Makes `record` the header at `span` of `block`, neither removed nor
// replaced. Its raw text views the block unless an LF-alone break makes
// the joined text differ, which the record then owns.
void set_header_record(HeaderRecord& record, std::string_view block, const HeaderSpan& span);

// Returns the headers of `block` in order, cut as HeaderCursor cuts them.
// REQUIRES: `block` is valid UTF-8 and outlives the records, which view it.
std::vector<HeaderRecord> parse_header_block(std::string_view block);
// A string literal lives as long as the program.
inline std::vector<HeaderRecord> parse_header_block(const char* block) {
  return parse_header_block(std::string_view(block));
}
// A temporary text would be gone before its records are read.
std::vector<HeaderRecord> parse_header_block(std::string&& block) = delete;

}  // namespace qf
