// Feeds arbitrary configuration text through parse_config_text,
// build_rewrite_settings, read_log_level and parse_log_level, and checks
// what the rest of the program relies on: keys are stored lower-case and
// trimmed, values trimmed, and the settings hold only the kinds of values
// their consumers expect. Input that is not UTF-8 is passed over, as
// load_config does.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/src/config/config_file.h"
#include "fuzz/fuzz_check.h"
#include "shared/src/log/logger.h"
#include "src/settings/helper_files.h"
#include "src/settings/rewrite_settings.h"
#include "shared/src/text/text.h"

namespace {

bool is_trimmed(std::string_view text) { return qf::trim_white_space(text) == text; }

bool is_lower_case(std::string_view text) { return qf::to_lower(text) == text; }

// The log level threshold, read the plain way: an optional sign, then
// digits that fit a signed 64-bit integer; the threshold is that number
// modulo 256, anything else gives the default.
std::uint8_t reference_log_level(std::string_view value) {
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return qf::kDefaultLogThreshold;
  }
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t number = 0;
  const auto [end, error] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), number);
  if (error != std::errc() || end != signed_text.data() + signed_text.size()) {
    return qf::kDefaultLogThreshold;
  }
  const std::int64_t remainder = ((number % 256) + 256) % 256;
  return static_cast<std::uint8_t>(remainder);
}

void check_settings(const qf::RewriteSettings& settings) {
  QF_FUZZ_CHECK(!settings.brand_name.empty());
  QF_FUZZ_CHECK(!settings.messageid_prefix.empty());
  QF_FUZZ_CHECK(!settings.tsm_base_dir.empty());
  for (const std::string& name : settings.strip_headers) {
    QF_FUZZ_CHECK(!name.empty());
    QF_FUZZ_CHECK(is_lower_case(name));
    QF_FUZZ_CHECK(is_trimmed(name));
    QF_FUZZ_CHECK(name.find(',') == std::string::npos);
  }
  for (const qf::HostnamePair& pair : settings.hostname_map) {
    for (const std::string& side : {pair.from, pair.to}) {
      QF_FUZZ_CHECK(!side.empty());
      QF_FUZZ_CHECK(is_trimmed(side));
      QF_FUZZ_CHECK(side.find(',') == std::string::npos);
    }
    QF_FUZZ_CHECK(pair.from.find(':') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!qf::validate_utf8(text)) return 0;

  qf::ConfigMap map;
  qf::parse_config_text(text, map);
  for (const auto& [key, value] : map) {
    QF_FUZZ_CHECK(is_lower_case(key));
    QF_FUZZ_CHECK(is_trimmed(key));
    QF_FUZZ_CHECK(is_trimmed(value));
    QF_FUZZ_CHECK(key.find('=') == std::string::npos);
    QF_FUZZ_CHECK(key.find('\n') == std::string::npos);
    QF_FUZZ_CHECK(value.find('\n') == std::string::npos);
    QF_FUZZ_CHECK(qf::config_get(map, key) == value);
  }

  check_settings(qf::build_rewrite_settings(map));

  const std::string_view level = qf::config_get(map, "log_level");
  QF_FUZZ_CHECK(qf::read_log_level(map) == reference_log_level(level));
  // The whole input as one value exercises the parser on text that the
  // line parser would have cut up.
  QF_FUZZ_CHECK(qf::parse_log_level(text) == reference_log_level(text));
  return 0;
}
