/*
 * Builds JSON text by appending to the caller's string; the field writers emit a key, a value and,
 * unless the field is last, a comma, leaving the braces to the caller.
 */
#include "shared/src/json/json_text.h"

#include "shared/src/text/text.h"

namespace qf {

void append_json_string(std::string& out, std::string_view text) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    const auto valid = validate_utf8(text);
    const std::size_t good = valid ? text.size() : valid.error().offset;
    for (const char c : text.substr(0, good)) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (byte < 0x20 || byte == 0x7f) {
        out += "\\u00";
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xf];
      } else {
        out += c;
      }
    }
    if (valid) break;
    out += "\\ufffd";
    // An error without a length consumes the whole remainder, which ends the loop.
    const std::size_t bad = valid.error().length.value_or(text.size() - good);
    text.remove_prefix(good + bad);
  }
  out += '"';
}

void append_json_key(std::string& out, std::string_view key) {
  append_json_string(out, key);
  out += ':';
}

void append_json_field(std::string& out, std::string_view key, std::string_view value,
                       bool last) {
  append_json_key(out, key);
  append_json_string(out, value);
  if (!last) out += ',';
}

void append_json_field(std::string& out, std::string_view key, std::uint64_t value, bool last) {
  append_json_key(out, key);
  // Unquoted, so readers that parse numbers as doubles lose precision above 2^53.
  out += std::to_string(value);
  if (!last) out += ',';
}

void append_json_bool(std::string& out, std::string_view key, bool value, bool last) {
  append_json_key(out, key);
  out += value ? "true" : "false";
  if (!last) out += ',';
}

}  // namespace qf
