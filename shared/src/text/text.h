// Unicode text helpers shared by the whole program: UTF-8 validation with
// the place of the first error, trimming of Unicode White_Space, the
// language-independent full case mappings, the reading of a decimal whole
// number, and the escaping of text that reaches a log or a terminal.
//
// All functions are pure and safe to call from any thread. The case mappings
// use the root locale explicitly, so the process's locale settings never
// change their result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

// Where and how a byte string stops being UTF-8.
struct Utf8Error {
  // Byte offset of the first invalid sequence.
  std::size_t offset = 0;
  // Length of the invalid sequence (its maximal subpart, 1 to 3 bytes), or
  // nullopt when the text ends inside a sequence that could still be valid.
  std::optional<std::uint8_t> length;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Returns nothing when `bytes` is well-formed UTF-8, else the first error.
[[nodiscard]] std::expected<void, Utf8Error> validate_utf8(std::string_view bytes);

// Describes `error` for a log message: "invalid utf-8 sequence of N bytes
// from index I" or "incomplete utf-8 byte sequence from index I".
std::string describe_utf8_error(const Utf8Error& error);

// A decimal whole number as a setting writes it.
struct WholeNumber {
  bool negative = false;
  std::uint64_t magnitude = 0;  // at most 2^63 - 1, or 2^63 when negative
};

// Reads `text` as an optional "+" or "-" and ASCII digits whose value lies
// in the signed 64-bit range. Returns nothing for anything else, the empty
// text and blanks included.
std::optional<WholeNumber> parse_whole_number(std::string_view text);

// Returns `text` without the Unicode White_Space characters at either end.
// REQUIRES: `text` is valid UTF-8. The view points into `text`.
std::string_view trim_white_space(std::string_view text);

// True when `c` is one of the Unicode White_Space code points.
bool is_white_space(char32_t c);

// Return the Unicode default full lower- and upper-case forms of `text`
// (final-sigma rule included). The result may be longer than `text`.
// REQUIRES: `text` is valid UTF-8.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Where escaped text goes.
enum class EscapeFor : std::uint8_t {
  // A log file line: the C0 controls but TAB, DEL, and the C1 controls
  // (U+0080 to U+009F, and a byte 0x80 to 0x9F that is not part of a
  // well-formed UTF-8 sequence) become "\x" and two lowercase hex digits
  // ("\x1b", "\x9b"). An LF followed by a space or a TAB (a header folded
  // over lines) is kept. Everything else, other ill-formed UTF-8 included,
  // is kept as it is.
  Log,
  // A terminal: as Log, and the bidirectional controls U+202A to U+202E and
  // U+2066 to U+2069 become "\u" and four lowercase hex digits ("\u202e"),
  // every byte that is not part of well-formed UTF-8 becomes "\xHH", and
  // every LF is escaped ("\x0a"), so the text shows as one line.
  Terminal,
};

// Returns `text` escaped for `where`, so that no byte of it can drive a
// terminal that shows it. A backslash is not escaped: the result is meant
// to be read, not decoded back.
std::string escaped_text(std::string_view text, EscapeFor where);

// Returns `text` escaped as EscapeFor::Terminal does, except that every LF
// is kept, for output of several lines (a header block, a diff).
std::string escaped_terminal_lines(std::string_view text);

}  // namespace qf
