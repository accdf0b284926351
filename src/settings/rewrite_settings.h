// The typed rewrite settings, built once from the configuration map at
// start-up and read-only afterwards (so safe to share for reading), and the
// readers of the settings whose values can hold what the helper passes
// over: each returns the value the helper uses and every piece it dropped,
// with why, so the configuration check reports what the helper really
// decided instead of working it out again.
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

// Why a setting's reader passed over a piece of its value.
enum class DropReason {
  NoColon,         // a hostname_map piece without ":": dropped
  NoInternalName,  // a hostname_map piece with nothing before its ":": dropped
  NoPublicName,    // a hostname_map piece with nothing after its ":": dropped
  NotByteCount,    // a max_message_size that is no byte count: the default is used
  NotWholeNumber,  // a log_level that is no whole number: the default threshold is used
};

struct DroppedPiece {
  std::string_view text;  // the piece, trimmed: a view into the value read
  DropReason reason = DropReason::NoColon;
  std::size_t kept_before = 0;  // how many pieces of the list were kept before it

  friend bool operator==(const DroppedPiece&, const DroppedPiece&) = default;
};

// Whether a list's reader also returns the piece each item was read from.
// The helper needs only the items; the configuration check quotes pieces.
enum class PieceDetail { DroppedOnly, EveryPiece };

// What a reader made of a value: what the helper uses, and what it passed
// over, in the order of the value. The views point into the value read.
template <typename T>
struct SettingRead {
  T value{};
  std::vector<DroppedPiece> dropped;
  // With PieceDetail::EveryPiece, the trimmed piece of each item of a list,
  // in the same order; empty otherwise.
  std::vector<std::string_view> pieces;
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

// Returns the strip_headers entries of `list`: each non-empty piece,
// lower-cased. None is ever dropped.
SettingRead<std::vector<std::string>> read_strip_headers(
    std::string_view list, PieceDetail detail = PieceDetail::DroppedOnly);

// Returns the hostname_map pairs of `list`: each non-empty piece with a
// ":" that has text on both sides, cut at its first ":" and both sides
// trimmed. Other pieces are dropped (NoColon, NoInternalName,
// NoPublicName).
SettingRead<std::vector<HostnamePair>> read_hostname_map(
    std::string_view list, PieceDetail detail = PieceDetail::DroppedOnly);

// Returns the max_message_size of `value` (parse_byte_count); the table's
// default when it is empty, and also, with the whole value dropped
// (NotByteCount), when it is no byte count.
SettingRead<std::size_t> read_max_message_size(std::string_view value);

// Returns what the reader of `setting` drops of `value`; nothing for a
// setting whose reader takes any value.
std::vector<DroppedPiece> dropped_pieces(SettingKey setting, std::string_view value);

// Returns the settings read from `map` by the keys of the settings table,
// with the readers above. A missing or empty value takes the table's
// default; what a reader drops is left out. Never fails.
RewriteSettings build_rewrite_settings(const ConfigMap& map);

}  // namespace qf
