#include "shared/src/text/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

namespace qf {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii_white_space(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

// A lead byte that some well-formed sequence starts with. When a sequence
// starting with such a byte runs into the end of the text, the text is
// incomplete rather than invalid.
bool is_lead_byte(unsigned char c) { return c >= 0xC2 && c <= 0xF4; }

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// A UCaseMap for the root locale. Each thread gets its own, since a UCaseMap
// must not be used by two threads at once.
const UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*,
                                 int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseFunction convert) {
  std::string out(text.size() + 8, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        convert(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    // Valid UTF-8 in, so the only other outcome is success (or a string
    // too long for ICU's int32 lengths, where the input is kept).
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
}

enum class LineFeeds : std::uint8_t { KeepFolded, EscapeAll, KeepAll };

void append_escape(std::string& out, char kind, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

bool is_bidi_control(UChar32 c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string escape(std::string_view text, bool terminal, LineFeeds line_feeds) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  std::string out;
  out.reserve(text.size());
  int64_t i = 0;
  while (i < length) {
    const uint8_t byte = s[i];
    if (byte >= 0x20 && byte < 0x7F) {
      // Printable ASCII, the common case: copied in runs.
      const int64_t start = i;
      while (i < length && s[i] >= 0x20 && s[i] < 0x7F) ++i;
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
      continue;
    }
    if (byte < 0x80) {
      const bool kept =
          byte == '\t' ||
          (byte == '\n' && (line_feeds == LineFeeds::KeepAll ||
                            (line_feeds == LineFeeds::KeepFolded && i + 1 < length &&
                             (s[i + 1] == ' ' || s[i + 1] == '\t'))));
      if (kept) {
        out += static_cast<char>(byte);
      } else {
        append_escape(out, 'x', byte, 2);
      }
      ++i;
      continue;
    }
    const int64_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // Ill-formed: a terminal gets every byte of it escaped; a log only
      // the bytes that an 8-bit terminal takes for C1 controls.
      for (int64_t at = start; at < i; ++at) {
        if (terminal || (s[at] >= 0x80 && s[at] <= 0x9F)) {
          append_escape(out, 'x', s[at], 2);
        } else {
          out += static_cast<char>(s[at]);
        }
      }
    } else if (c <= 0x9F) {
      append_escape(out, 'x', static_cast<std::uint32_t>(c), 2);
    } else if (terminal && is_bidi_control(c)) {
      append_escape(out, 'u', static_cast<std::uint32_t>(c), 4);
    } else {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

}  // namespace

std::string escaped_text(std::string_view text, EscapeFor where) {
  if (where == EscapeFor::Log) return escape(text, false, LineFeeds::KeepFolded);
  return escape(text, true, LineFeeds::EscapeAll);
}

std::string escaped_terminal_lines(std::string_view text) {
  return escape(text, true, LineFeeds::KeepAll);
}

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int64_t>(bytes.size());
  int64_t i = 0;
  while (i < length) {
    // Header blocks are nearly all ASCII: step over 32 bytes at a time,
    // then eight, while none of them has its high bit set.
    while (length - i >= 32) {
      std::uint64_t words[4];
      std::memcpy(words, s + i, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
    while (length - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == length) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const int64_t start = i;
    UChar32 c;
    // ICU's safe decoder steps over the maximal subpart of an ill-formed
    // sequence, which is exactly the length the error reports.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      Utf8Error error{.offset = static_cast<std::size_t>(start), .length = std::nullopt};
      if (!(i == length && is_lead_byte(s[start]))) {
        error.length = static_cast<std::uint8_t>(i - start);
      }
      return std::unexpected(error);
    }
  }
  return {};
}

std::string describe_utf8_error(const Utf8Error& error) {
  if (error.length) {
    return "invalid utf-8 sequence of " + std::to_string(*error.length) +
           " bytes from index " + std::to_string(error.offset);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(error.offset);
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::optional<WholeNumber> parse_whole_number(std::string_view text) {
  WholeNumber number;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    number.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  // The magnitude is read unsigned so that the most negative value, whose
  // magnitude no signed 64-bit integer holds, is still taken.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(),
                                            number.magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (number.negative ? 1 : 0);
  if (number.magnitude > limit) return std::nullopt;
  return number;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    if (s[begin] < 0x80) {
      if (!is_ascii_white_space(s[begin])) break;
      ++begin;
      continue;
    }
    std::size_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  while (end > begin) {
    if (s[end - 1] < 0x80) {
      if (!is_ascii_white_space(s[end - 1])) break;
      --end;
      continue;
    }
    // Step back to the lead byte of the last character, then decode it
    // forwards; White_Space outside ASCII is two or three bytes long.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && U8_IS_TRAIL(s[start])) --start;
    std::size_t next = start;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (c < 0 || next != end || !is_white_space(static_cast<char32_t>(c))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out;
    // Written once, straight from the text, and without a branch per
    // letter, so mixed-case header names cost no mispredicted jumps.
    // The length is taken from the text, not from the operation's second
    // argument: g++ 12's library passes the capacity it allocated there.
    out.resize_and_overwrite(text.size(), [text](char* data, std::size_t) {
      for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        data[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
      }
      return text.size();
    });
    return out;
  }
  return map_case(text, ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return map_case(text, ucasemap_utf8ToUpper);
}

}  // namespace qf
