// Command-line helpers shared by the reliability tools.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

namespace qf::reliability {

// Reads all of `text` as a number into `value`; false when it is not one.
template <typename T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace qf::reliability
