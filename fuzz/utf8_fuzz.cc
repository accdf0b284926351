// Checks qf::validate_utf8 on arbitrary bytes against two oracles that do
// not share its code: ICU's UTF-8 converter stopped at the first ill-formed
// sequence, and a decoder written here from the table of well-formed byte
// sequences. Both must agree with it on the verdict, the offset, the
// maximal-subpart length and whether the text merely ends too early. For valid input it also checks
// trim_white_space against the White_Space list written out below, and
// that both case mappings give valid UTF-8 back. On any input it checks the
// escaping for logs and terminals against an escaper written here from the
// same table of sequences.
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "shared/src/text/text.h"

namespace {

// The first error as the reference decoder sees it.
struct ReferenceError {
  std::size_t offset = 0;
  std::size_t subpart_length = 0;  // bytes of the maximal subpart, 1 to 3
  bool incomplete = false;         // the subpart runs into the end of the text
};

struct ByteRange {
  std::uint8_t low;
  std::uint8_t high;
};

// Sequence length for a lead byte and the allowed range of the second
// byte; length 0 for bytes that never start a well-formed sequence.
struct LeadRule {
  std::size_t length;
  ByteRange second;
};

LeadRule lead_rule(std::uint8_t lead) {
  if (lead <= 0x7F) return {1, {0, 0}};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, {0x80, 0xBF}};
  if (lead == 0xE0) return {3, {0xA0, 0xBF}};
  if (lead >= 0xE1 && lead <= 0xEC) return {3, {0x80, 0xBF}};
  if (lead == 0xED) return {3, {0x80, 0x9F}};
  if (lead >= 0xEE && lead <= 0xEF) return {3, {0x80, 0xBF}};
  if (lead == 0xF0) return {4, {0x90, 0xBF}};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, {0x80, 0xBF}};
  if (lead == 0xF4) return {4, {0x80, 0x8F}};
  return {0, {0, 0}};
}

std::optional<ReferenceError> reference_first_error(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const LeadRule rule = lead_rule(s[i]);
    if (rule.length == 0) return ReferenceError{i, 1, false};
    for (std::size_t k = 1; k < rule.length; ++k) {
      if (i + k == text.size()) return ReferenceError{i, k, true};
      const ByteRange range = k == 1 ? rule.second : ByteRange{0x80, 0xBF};
      if (s[i + k] < range.low || s[i + k] > range.high) return ReferenceError{i, k, false};
    }
    i += rule.length;
  }
  return std::nullopt;
}

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// The first error as ICU's converter reports it.
struct IcuError {
  std::size_t offset = 0;
  std::size_t length = 0;  // the bytes the converter gave up on
  bool truncated = false;  // the text ended inside a sequence
};

// ICU's converter, told to stop at the first ill-formed sequence; nullopt
// for valid input.
std::optional<IcuError> icu_first_error(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open("UTF-8", &status));
  QF_FUZZ_CHECK(U_SUCCESS(status));
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                      &status);
  QF_FUZZ_CHECK(U_SUCCESS(status));

  // One UTF-16 unit per input byte is always enough.
  std::vector<UChar> units(text.size() + 1);
  UChar* target = units.data();
  const char* source = text.data();
  ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source,
                 text.data() + text.size(), nullptr, /*flush=*/true, &status);
  if (U_SUCCESS(status)) return std::nullopt;
  QF_FUZZ_CHECK(status == U_ILLEGAL_CHAR_FOUND || status == U_TRUNCATED_CHAR_FOUND);

  // The source has been consumed up to the end of the bad bytes, which the
  // converter keeps for us to ask about.
  char invalid[32];
  int8_t invalid_length = sizeof invalid;
  UErrorCode invalid_status = U_ZERO_ERROR;
  ucnv_getInvalidChars(converter.get(), invalid, &invalid_length, &invalid_status);
  QF_FUZZ_CHECK(U_SUCCESS(invalid_status));
  const auto consumed = static_cast<std::size_t>(source - text.data());
  QF_FUZZ_CHECK(invalid_length >= 1 && static_cast<std::size_t>(invalid_length) <= consumed);
  const auto length = static_cast<std::size_t>(invalid_length);
  return IcuError{consumed - length, length, status == U_TRUNCATED_CHAR_FOUND};
}

// The Unicode White_Space code points.
bool reference_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes well-formed UTF-8 into code points.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> points;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = lead_rule(s[i]).length;
    char32_t c = length == 1 ? s[i] : s[i] & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (s[i + k] & 0x3F);
    points.push_back(c);
    i += length;
  }
  return points;
}

// The escaping of escaped_text and escaped_terminal_lines, from the table
// above: `line_feeds` 0 keeps an LF before a blank (Log), 1 escapes every
// LF, 2 keeps every LF.
std::string reference_escape(std::string_view text, bool terminal, int line_feeds) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape = [](std::string& out, char kind, char32_t value, int digits) {
    out += '\\';
    out += kind;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
  };
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const LeadRule rule = lead_rule(s[i]);
    if (rule.length == 1) {
      const std::uint8_t c = s[i];
      const bool blank_follows = i + 1 < text.size() && (s[i + 1] == ' ' || s[i + 1] == '\t');
      const bool kept_lf = c == '\n' && (line_feeds == 2 || (line_feeds == 0 && blank_follows));
      if ((c < 0x20 && c != '\t' && !kept_lf) || c == 0x7F) {
        escape(out, 'x', c, 2);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // How many bytes form a well-formed sequence here, or the ill-formed
    // subpart's length.
    std::size_t good = 0;
    std::size_t bad = 1;
    if (rule.length != 0) {
      std::size_t k = 1;
      for (; k < rule.length && i + k < text.size(); ++k) {
        const ByteRange range = k == 1 ? rule.second : ByteRange{0x80, 0xBF};
        if (s[i + k] < range.low || s[i + k] > range.high) break;
      }
      if (k == rule.length) {
        good = k;
      } else {
        bad = k;
      }
    }
    if (good == 0) {
      for (std::size_t k = 0; k < bad; ++k) {
        const std::uint8_t c = s[i + k];
        if (terminal || (c >= 0x80 && c <= 0x9F)) {
          escape(out, 'x', c, 2);
        } else {
          out += static_cast<char>(c);
        }
      }
      i += bad;
      continue;
    }
    const char32_t c = decode(text.substr(i, good)).front();
    if (c <= 0x9F) {
      escape(out, 'x', c, 2);
    } else if (terminal && ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))) {
      escape(out, 'u', c, 4);
    } else {
      out.append(text.substr(i, good));
    }
    i += good;
  }
  return out;
}

void check_trim(std::string_view text) {
  const std::string_view trimmed = qf::trim_white_space(text);
  // A view into the text, with only white space cut off either side.
  QF_FUZZ_CHECK(trimmed.data() >= text.data() &&
                trimmed.data() + trimmed.size() <= text.data() + text.size());
  const auto front = static_cast<std::size_t>(trimmed.data() - text.data());
  const std::string_view before = text.substr(0, front);
  const std::string_view after = text.substr(front + trimmed.size());
  for (std::string_view cut : {before, after}) {
    QF_FUZZ_CHECK(qf::validate_utf8(cut).has_value());
    for (char32_t c : decode(cut)) QF_FUZZ_CHECK(reference_white_space(c));
  }
  const std::vector<char32_t> kept = decode(trimmed);
  if (!kept.empty()) {
    QF_FUZZ_CHECK(!reference_white_space(kept.front()));
    QF_FUZZ_CHECK(!reference_white_space(kept.back()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto verdict = qf::validate_utf8(bytes);
  const std::optional<ReferenceError> reference = reference_first_error(bytes);
  const std::optional<IcuError> icu = icu_first_error(bytes);

  QF_FUZZ_CHECK(qf::escaped_text(bytes, qf::EscapeFor::Log) == reference_escape(bytes, false, 0));
  QF_FUZZ_CHECK(qf::escaped_text(bytes, qf::EscapeFor::Terminal) ==
                reference_escape(bytes, true, 1));
  QF_FUZZ_CHECK(qf::escaped_terminal_lines(bytes) == reference_escape(bytes, true, 2));

  QF_FUZZ_CHECK(verdict.has_value() == !reference.has_value());
  QF_FUZZ_CHECK(verdict.has_value() == !icu.has_value());
  if (!verdict) {
    const qf::Utf8Error& error = verdict.error();
    QF_FUZZ_CHECK(error.offset == reference->offset);
    QF_FUZZ_CHECK(error.offset == icu->offset);
    QF_FUZZ_CHECK(error.length.has_value() == !reference->incomplete);
    QF_FUZZ_CHECK(error.length.has_value() == !icu->truncated);
    if (error.length) {
      QF_FUZZ_CHECK(*error.length == reference->subpart_length);
      QF_FUZZ_CHECK(*error.length == icu->length);
    }
    // Everything before the error is valid on its own.
    QF_FUZZ_CHECK(qf::validate_utf8(bytes.substr(0, error.offset)).has_value());
    return 0;
  }

  check_trim(bytes);
  QF_FUZZ_CHECK(qf::validate_utf8(qf::to_lower(bytes)).has_value());
  QF_FUZZ_CHECK(qf::validate_utf8(qf::to_upper(bytes)).has_value());
  return 0;
}
