#include "src/settings/rewrite_settings.h"

#include "shared/src/text/text.h"

namespace qf {
namespace {

// Calls `piece_fn` with each comma-separated piece of `list`, trimmed, in
// order; empty pieces are passed over.
template <typename PieceFn>
void for_each_list_piece(std::string_view list, PieceFn piece_fn) {
  while (true) {
    const auto comma = list.find(',');
    const std::string_view piece = trim_white_space(list.substr(0, comma));
    if (!piece.empty()) piece_fn(piece);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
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

RewriteSettings build_rewrite_settings(const ConfigMap& map) {
  const RewriteSettings defaults;
  RewriteSettings settings;
  settings.brand_name = config_get_or(map, "brand_name", defaults.brand_name);
  settings.messageid_prefix = config_get_or(map, "messageid_prefix", defaults.messageid_prefix);
  settings.xmailer_replacement = std::string(config_get(map, "xmailer_replacement"));
  settings.modify_files = config_get(map, "modify_files") == "true";
  settings.strip_headers = parse_strip_headers(config_get(map, "strip_headers"));
  settings.hostname_map = parse_hostname_map(config_get(map, "hostname_map"));
  settings.tsm_base_dir = config_get_or(map, "tsm_base_dir", defaults.tsm_base_dir);
  return settings;
}

}  // namespace qf
