// Every setting the helper reads from quillon-filter.cfg, in one table: its
// key, the value used when the key is missing or empty, the kind of value
// and one line of meaning. The helper's readers take keys and defaults from
// here, and the configuration check takes its known keys, its suggestions
// and the defaults it names from here, so the two cannot drift apart.
//
// To add a setting: add its SettingKey and its row (in the same place), the
// code that reads it, and its entry in docs/quillon-filter.8; the build then
// points at each switch over SettingKey that must say what to do with it.
//
// Constant data; safe to use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qf {

// The settings, in the order of the table (and of the manual page).
enum class SettingKey : std::size_t {
  BrandName,
  MessageidPrefix,
  XmailerReplacement,
  ModifyFiles,
  StripHeaders,
  HostnameMap,
  TsmBaseDir,
  MaxMessageSize,
  LogDir,
  LogLevel,
};

enum class SettingKind {
  Switch,        // on exactly for kSwitchOn, off for anything else
  WholeNumber,   // decimal, optional sign
  ExpandedText,  // text in which the rules expand "$" references
  PlainText,     // text put in as written
  NameList,      // comma-separated names
  HostPairs,     // comma-separated internal:public host-name pairs
  Folder,        // a folder path
};

// The one value that turns a switch on; every other value is off.
inline constexpr std::string_view kSwitchOn = "true";

struct SettingInfo {
  SettingKey id;
  std::string_view key;       // lower-case, as the helper looks it up
  SettingKind kind;
  std::string_view fallback;  // used when the key is missing or empty
  // The default in words, where the fallback text alone does not say what
  // it does; empty when it does.
  std::string_view fallback_means;
  std::string_view description;
};

inline constexpr std::array kSettings = {
    SettingInfo{SettingKey::BrandName, "brand_name", SettingKind::ExpandedText, "SMTP", "",
                "put in parentheses in place of the server's product token in Received headers"},
    SettingInfo{SettingKey::MessageidPrefix, "messageid_prefix", SettingKind::ExpandedText, "msg-",
                "", "put after \"<\" in place of the server's own Message-ID prefix"},
    SettingInfo{SettingKey::XmailerReplacement, "xmailer_replacement", SettingKind::PlainText, "",
                "empty, so a naming X-Mailer is removed",
                "the new value of an X-Mailer header that names the server; empty removes it"},
    SettingInfo{SettingKey::ModifyFiles, "modify_files", SettingKind::Switch, "false",
                "false, a dry run",
                "\"true\" writes changed messages back; anything else only logs (a dry run)"},
    SettingInfo{SettingKey::StripHeaders, "strip_headers", SettingKind::NameList, "",
                "empty, no header removed",
                "header-name prefixes, any letter case: headers whose names start so are removed"},
    SettingInfo{SettingKey::HostnameMap, "hostname_map", SettingKind::HostPairs, "",
                "empty, no host name replaced",
                "internal:public pairs, each internal name replaced in every header, in order"},
    SettingInfo{SettingKey::TsmBaseDir, "tsm_base_dir", SettingKind::Folder, "C:\\Tessmark Files",
                "", "the folder that relative queue-file paths are taken from"},
    SettingInfo{SettingKey::MaxMessageSize, "max_message_size", SettingKind::WholeNumber,
                "536870912", "536870912 bytes (512 MiB)",
                "queue files of more bytes are not read, only logged; a positive whole number"},
    SettingInfo{SettingKey::LogDir, "log_dir", SettingKind::Folder, "", "the helper's own folder",
                "the folder of quillon-filter.log, created with its parents when missing"},
    SettingInfo{SettingKey::LogLevel, "log_level", SettingKind::WholeNumber, "3", "3 (INFO)",
                "0 nothing, 1 errors, 2 warnings too, 3 commands and messages, 4 every rewrite"},
};

// Returns the row of `id`.
constexpr const SettingInfo& setting_info(SettingKey id) {
  return kSettings[static_cast<std::size_t>(id)];
}

// Returns the row whose key is `key` (lower-case), or nullptr.
constexpr const SettingInfo* find_setting(std::string_view key) {
  for (const SettingInfo& setting : kSettings) {
    if (setting.key == key) return &setting;
  }
  return nullptr;
}

// True when a switch's value `value` turns it on.
constexpr bool switch_is_on(std::string_view value) { return value == kSwitchOn; }

namespace setting_table_internal {
constexpr bool rows_follow_their_ids() {
  for (std::size_t i = 0; i < kSettings.size(); ++i) {
    if (static_cast<std::size_t>(kSettings[i].id) != i) return false;
  }
  return true;
}
}  // namespace setting_table_internal

static_assert(setting_table_internal::rows_follow_their_ids(),
              "each row of kSettings stands at the place of its SettingKey");

}  // namespace qf
