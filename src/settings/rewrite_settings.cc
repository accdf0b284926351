#include "src/settings/rewrite_settings.h"

#include <charconv>

#include "shared/src/text/text.h"

namespace qf {
namespace {

std::string_view value_of(const ConfigMap& map, SettingKey id) {
  return config_get(map, setting_info(id).key);
}

std::string value_or_default(const ConfigMap& map, SettingKey id) {
  const SettingInfo& setting = setting_info(id);
  return config_get_or(map, setting.key, setting.fallback);
}

std::vector<std::string> parse_strip_headers(std::string_view list) {
  std::vector<std::string> names;
  for_each_list_piece(list, [&](std::string_view piece) {
    // Lower-casing never empties a non-empty piece.
    names.push_back(to_lower(piece));
  });
  return names;
}

std::vector<HostnamePair> parse_hostname_map(std::string_view list) {
  std::vector<HostnamePair> pairs;
  for_each_list_piece(list, [&](std::string_view piece) {
    const auto colon = piece.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == piece.size()) return;
    const std::string_view from = trim_white_space(piece.substr(0, colon));
    const std::string_view to = trim_white_space(piece.substr(colon + 1));
    // The piece is trimmed, so each side still holds a non-blank character.
    pairs.push_back({std::string(from), std::string(to)});
  });
  return pairs;
}

}  // namespace

std::optional<std::size_t> parse_byte_count(std::string_view value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (error != std::errc() || end != value.data() + value.size() || count == 0) {
    return std::nullopt;
  }
  return count;
}

RewriteSettings build_rewrite_settings(const ConfigMap& map) {
  RewriteSettings settings;
  settings.brand_name = value_or_default(map, SettingKey::BrandName);
  settings.messageid_prefix = value_or_default(map, SettingKey::MessageidPrefix);
  settings.xmailer_replacement = value_or_default(map, SettingKey::XmailerReplacement);
  settings.modify_files = switch_is_on(value_or_default(map, SettingKey::ModifyFiles));
  settings.strip_headers = parse_strip_headers(value_of(map, SettingKey::StripHeaders));
  settings.hostname_map = parse_hostname_map(value_of(map, SettingKey::HostnameMap));
  settings.tsm_base_dir = value_or_default(map, SettingKey::TsmBaseDir);
  settings.max_message_size =
      parse_byte_count(value_of(map, SettingKey::MaxMessageSize)).value_or(settings.max_message_size);
  return settings;
}

}  // namespace qf
