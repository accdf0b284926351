/*
 * Turns the text values of the configuration map into the typed rewrite settings. Settings that
 * can hold unusable text each have a reader that returns the value together with what it dropped.
 * build_rewrite_settings keeps only the values, while dropped_pieces runs the same readers for the
 * dropped part, so the two cannot disagree.
 */
#include "src/settings/rewrite_settings.h"

#include <charconv>
#include <optional>

#include "shared/src/text/text.h"
#include "src/settings/helper_files.h"

namespace qf {
namespace {

// Gives the value without the table's default, for the readers that deal with an empty value
// themselves.
std::string_view value_of(const ConfigMap& map, SettingKey id) {
  return config_get(map, setting_info(id).key);
}

std::string value_or_default(const ConfigMap& map, SettingKey id) {
  const SettingInfo& setting = setting_info(id);
  return config_get_or(map, setting.key, setting.fallback);
}

}  // namespace

std::optional<std::size_t> parse_byte_count(std::string_view value) {
  // The digit check refuses signs, blanks and units before parsing, so "12k" is no count rather
  // than 12.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  // from_chars reports an error when the number does not fit: with a 64-bit std::size_t,
  // 18446744073709551616 is refused. "0" is refused too, while "007" gives 7.
  if (error != std::errc() || end != value.data() + value.size() || count == 0) {
    return std::nullopt;
  }
  return count;
}

SettingRead<std::vector<std::string>> read_strip_headers(std::string_view list,
                                                        PieceDetail detail) {
  SettingRead<std::vector<std::string>> read;
  for_each_list_piece(list, [&](std::string_view piece) {
    // Lower-casing never empties a non-empty piece.
    read.value.push_back(to_lower(piece));
    if (detail == PieceDetail::EveryPiece) read.pieces.push_back(piece);
  });
  return read;
}

SettingRead<std::vector<HostnamePair>> read_hostname_map(std::string_view list,
                                                        PieceDetail detail) {
  SettingRead<std::vector<HostnamePair>> read;
  for_each_list_piece(list, [&](std::string_view piece) {
    // Only the first colon cuts, so "a:b:c" maps "a" to "b:c".
    const auto colon = piece.find(':');
    std::optional<DropReason> reason;
    if (colon == std::string_view::npos) {
      reason = DropReason::NoColon;
    } else if (colon == 0) {
      // A lone ":" ends up here, as this test comes before the one for a missing public name.
      reason = DropReason::NoInternalName;
    } else if (colon + 1 == piece.size()) {
      reason = DropReason::NoPublicName;
    }
    if (reason) {
      // The size of the list so far is the number of pieces kept before this one: of "a:b", "c"
      // and "d:e", "c" is dropped with kept_before 1. The return leaves only the lambda, so the
      // next piece is still read.
      read.dropped.push_back({piece, *reason, read.value.size()});
      return;
    }
    const std::string_view from = trim_white_space(piece.substr(0, colon));
    const std::string_view to = trim_white_space(piece.substr(colon + 1));
    // The piece is trimmed, so each side still holds a non-blank character.
    read.value.push_back({std::string(from), std::string(to)});
    if (detail == PieceDetail::EveryPiece) read.pieces.push_back(piece);
  });
  return read;
}

SettingRead<std::size_t> read_max_message_size(std::string_view value) {
  const std::string_view fallback = setting_info(SettingKey::MaxMessageSize).fallback;
  // Starting from the default lets an empty and a refused value both leave it in place; only the
  // refused one is recorded.
  SettingRead<std::size_t> read{.value = parse_byte_count(fallback).value_or(0)};
  if (value.empty()) return read;
  if (const std::optional<std::size_t> count = parse_byte_count(value)) {
    read.value = *count;
  } else {
    read.dropped.push_back({value, DropReason::NotByteCount});
  }
  return read;
}

// The returned views point into `value`, not into the reader's result, so they stay valid as long
// as the caller keeps that text.
std::vector<DroppedPiece> dropped_pieces(SettingKey setting, std::string_view value) {
  switch (setting) {
    case SettingKey::HostnameMap: return read_hostname_map(value).dropped;
    case SettingKey::MaxMessageSize: return read_max_message_size(value).dropped;
    case SettingKey::LogLevel: return read_log_threshold(value).dropped;
    case SettingKey::StripHeaders: return read_strip_headers(value).dropped;
    case SettingKey::BrandName:
    case SettingKey::MessageidPrefix:
    case SettingKey::XmailerReplacement:
    case SettingKey::ModifyFiles:
    case SettingKey::TsmBaseDir:
    case SettingKey::LogDir:
      break;
  }
  return {};
}

RewriteSettings build_rewrite_settings(const ConfigMap& map) {
  RewriteSettings settings;
  settings.brand_name = value_or_default(map, SettingKey::BrandName);
  settings.messageid_prefix = value_or_default(map, SettingKey::MessageidPrefix);
  settings.xmailer_replacement = value_or_default(map, SettingKey::XmailerReplacement);
  settings.modify_files = switch_is_on(value_or_default(map, SettingKey::ModifyFiles));
  // Both lists hold strings of their own, so the settings do not depend on `map` once built; the
  // dropped pieces, which are views, are discarded here.
  settings.strip_headers = read_strip_headers(value_of(map, SettingKey::StripHeaders)).value;
  settings.hostname_map = read_hostname_map(value_of(map, SettingKey::HostnameMap)).value;
  settings.tsm_base_dir = value_or_default(map, SettingKey::TsmBaseDir);
  settings.max_message_size = read_max_message_size(value_of(map, SettingKey::MaxMessageSize)).value;
  return settings;
}

}  // namespace qf
