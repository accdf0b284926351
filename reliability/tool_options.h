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

// Calls `take(flag, value)` for each "--flag value" pair of the command
// line; false when a flag has no value or `take` refuses a pair.
template <typename Take>
bool for_each_option(int argc, char** argv, Take take) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    if (!take(std::string_view(argv[i]), std::string_view(argv[i + 1]))) return false;
  }
  return true;
}

}  // namespace qf::reliability
