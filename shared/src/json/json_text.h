// JSON text for the tools' machine-readable reports: a string value from
// any bytes, and the small pieces an object is written with. Pure
// functions over text; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qf {

// Appends `text` to `out` as a JSON string, quotes included: '"' and '\'
// escaped, control characters and DEL as \u00XX, bytes that are not part of
// well-formed UTF-8 as \ufffd (U+FFFD), everything else as it is.
void append_json_string(std::string& out, std::string_view text);

// Appends "key": and the value, then a comma unless `last`.
void append_json_field(std::string& out, std::string_view key, std::string_view value,
                       bool last = false);
void append_json_field(std::string& out, std::string_view key, std::uint64_t value,
                       bool last = false);
// (Named apart: a string literal would take the bool overload.)
void append_json_bool(std::string& out, std::string_view key, bool value, bool last = false);
// Appends "key": only, for a value written next.
void append_json_key(std::string& out, std::string_view key);

// Appends `items` as a JSON array, `write_item` appending each of them.
template <typename Items, typename WriteItem>
void append_json_array(std::string& out, const Items& items, WriteItem write_item) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write_item(item);
  }
  out += ']';
}

// Appends "key": and `items` as a JSON array, then a comma unless `last`.
template <typename Items, typename WriteItem>
void append_json_list(std::string& out, std::string_view key, const Items& items,
                      WriteItem write_item, bool last = false) {
  append_json_key(out, key);
  append_json_array(out, items, write_item);
  if (!last) out += ',';
}

// Appends "key": and `texts` as a JSON array of strings, then a comma
// unless `last`.
template <typename Texts>
void append_json_strings(std::string& out, std::string_view key, const Texts& texts,
                         bool last = false) {
  append_json_list(
      out, key, texts, [&](std::string_view text) { append_json_string(out, text); }, last);
}

}  // namespace qf
