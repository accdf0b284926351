// The typed rewrite settings, built once from the configuration map at
// start-up and read-only afterwards (so safe to share for reading).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/config/config_file.h"
#include "src/settings/setting_table.h"

namespace qf {

// One internal host name and the public name put in its place. Both are
// trimmed and never empty; letter case is kept.
struct HostnamePair {
  std::string from;
  std::string to;

  friend bool operator==(const HostnamePair&, const HostnamePair&) = default;
};

// Returns the byte count written as `value`: ASCII digits only, more than 0
// and within std::size_t; nullopt for anything else.
std::optional<std::size_t> parse_byte_count(std::string_view value);

// The defaults are those of the settings table (setting_table.h).
struct RewriteSettings {
  std::string brand_name{setting_info(SettingKey::BrandName).fallback};
  std::string messageid_prefix{setting_info(SettingKey::MessageidPrefix).fallback};
  // Empty: a naming X-Mailer is removed.
  std::string xmailer_replacement{setting_info(SettingKey::XmailerReplacement).fallback};
  // Off: a dry run, nothing written back.
  bool modify_files = switch_is_on(setting_info(SettingKey::ModifyFiles).fallback);
  std::vector<std::string> strip_headers;  // lower-case name prefixes
  std::vector<HostnamePair> hostname_map;
  std::string tsm_base_dir{setting_info(SettingKey::TsmBaseDir).fallback};
  // A larger queue file is not read, so one message cannot take more
  // memory than a few times this.
  std::size_t max_message_size =
      parse_byte_count(setting_info(SettingKey::MaxMessageSize).fallback).value_or(0);
};

// Returns the settings read from `map` by the keys of the settings table. A
// missing or empty value takes the table's default; list pieces that do not
// parse are dropped. Never fails.
RewriteSettings build_rewrite_settings(const ConfigMap& map);

}  // namespace qf
