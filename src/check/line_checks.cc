/*
 * Turns a configuration text into findings in two passes. The first pass goes through the lines,
 * reports those whose shape misleads and collects the settings with the key the helper stores. The
 * settings are then grouped by known key, so that the last line for each key has its value checked
 * and the earlier ones are reported as overridden. The hostname map and the replacement texts are
 * checked together after that, and lines hidden by a byte-order mark come last, because their
 * message depends on the finished groups.
 */
#include "src/check/line_checks.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "shared/src/text/text.h"
#include "src/check/hostname_map_checks.h"
#include "src/check/key_suggestion.h"
#include "src/check/value_checks.h"
#include "src/rewrite/match_patterns.h"
#include "src/settings/rewrite_settings.h"
#include "src/settings/setting_table.h"

namespace qf::check {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_known_key(std::string_view key) { return find_setting(key) != nullptr; }

// What a setting stands at when no line sets it.
std::string default_of(const SettingInfo& setting) {
  // The table's own wording wins where it has one, such as "false, a dry run" for modify_files.
  if (!setting.fallback_means.empty()) return std::string(setting.fallback_means);
  return quote_text(setting.fallback);
}

// A line the helper skips for want of "=", with the setting meant when it
// starts with the name of one.
std::string describe_line_without_equals(const ConfigLine& line) {
  const std::string_view word = first_word(line.text);
  const std::string lower = to_lower(word);
  std::optional<std::string_view> key;
  if (const SettingInfo* setting = find_setting(lower)) {
    key = setting->key;
  } else if (!word.empty()) {
    key = nearest_known_key(lower);
  }
  if (!key) {
    return quote_text(line.text) + " has no \"=\" and is no comment: the helper skips the line "
                                   "(a setting is key=value, a comment starts with \"#\")";
  }
  // The word is a start of line.text, so its size cuts the original line and the value keeps its
  // capitals. For "log_level: 4" the rest is ": 4", then "4", which gives "log_level=4".
  std::string_view rest = trim_white_space(line.text.substr(word.size()));
  if (rest.starts_with(':')) rest = trim_white_space(rest.substr(1));
  return quote_text(line.text) + " has no \"=\": the helper skips the line (write " +
                           quote_text(std::string(*key) + "=" + std::string(rest)) + ")";
}

// A CR that does not end the line: the helper reads on to the next LF.
std::string describe_lone_carriage_return(const ConfigLine& line) {
  const std::size_t cr = line.text.find('\r');
  const std::size_t equals = line.text.find('=');
  std::string message =
      "holds a carriage return that does not end the line (only a line feed does): ";
  // front() needs a line with text in it; the caller skips empty ones first.
  if (line.text.front() == '#') {
    message += "to the helper all of it is one comment, the text after it included";
  } else if (equals == std::string_view::npos) {
    message += "the helper skips all of it, the text after it included";
  } else if (cr < equals) {
    // A CR before the "=" sits inside the key, so the message quotes the key as a whole instead of
    // naming a setting.
    message += "the text around it makes up one key, " +
               quote_text(trim_white_space(line.text.substr(0, equals))) + ", which is ignored";
  } else {
    message += "the text after it is part of the value of " +
               shown(to_lower(trim_white_space(line.text.substr(0, equals))));
  }
  return message;
}

// What stands where a text stops being UTF-8.
std::string describe_bad_bytes(const Utf8Error& error) {
  if (!error.length) return "a character cut short by the end of the file";
  if (*error.length == 1) return "a byte that no UTF-8 character starts or goes on with";
  return "a sequence of " + std::to_string(*error.length) + " bytes that is no UTF-8 character";
}

// The map as a whole, and what the texts the rules put into headers come
// out as after it.
void check_map_and_texts(
    const std::map<std::string, std::vector<const SettingLine*>>& by_key,
    const CompiledPatterns* patterns, FindingList& out) {
  const auto last_line = [&](SettingKey id) -> const SettingLine* {
    const auto set = by_key.find(std::string(setting_info(id).key));
    // A garbled last line counts as no line at all. An earlier intact line is not taken in its
    // place, since the helper keeps the last one.
    if (set == by_key.end() || set->second.back()->garbled) return nullptr;
    return set->second.back();
  };
  const SettingLine* map_line = last_line(SettingKey::HostnameMap);
  const SettingRead<std::vector<HostnamePair>> map =
      read_hostname_map(map_line ? map_line->value : "", PieceDetail::EveryPiece);
  const MapLine pairs{setting_info(SettingKey::HostnameMap).key, map_line ? map_line->line : 0,
                      map.value, map.pieces};
  const SettingLine* const texts[] = {last_line(SettingKey::BrandName),
                                      last_line(SettingKey::MessageidPrefix),
                                      last_line(SettingKey::XmailerReplacement)};
  check_map_as_a_whole(pairs, texts, patterns, out);
}

}  // namespace

std::vector<Finding> check_config_text(std::string_view file_name, std::string_view text) {
  FindingList out(file_name);
  // Each kind of line finding, counted past the first few: a file of a
  // million such lines gets a handful of findings, not a million.
  RepeatedFindings carriage_returns(out);
  RepeatedFindings skipped(out);
  RepeatedFindings unknown(out);
  RepeatedFindings again(out);
  RepeatedFindings hidden(out);
  std::vector<SettingLine> settings;
  // Lines whose known key a byte-order mark hides, with the key meant.
  std::vector<std::pair<std::size_t, std::string>> hidden_keys;

  for (const ConfigLine& line : config_lines(text)) {
    if (line.text.empty()) continue;
    const bool lone_cr = line.text.find('\r') != std::string_view::npos;
    // Comes before the comment test, because a comment can also swallow the text after a lone CR.
    if (lone_cr) {
      carriage_returns.add_at(line.number, [&] { return describe_lone_carriage_return(line); });
    }
    if (line.text.front() == '#') continue;

    std::string_view meant = line.text;  // the line as written, without a mark
    if (meant.starts_with(kByteOrderMark)) {
      meant = trim_white_space(meant.substr(kByteOrderMark.size()));
      // A comment or a blank after the mark stays harmless: the helper
      // skips it or stores a key nobody reads.
      if (meant.empty() || meant.front() == '#') continue;
    }
    const std::size_t equals = line.text.find('=');
    if (equals == std::string_view::npos) {
      // With a lone CR the finding above has already said that the line is skipped.
      if (!lone_cr) {
        skipped.add_at(line.number,
                       [&] { return describe_line_without_equals({line.number, meant}); });
      }
      continue;
    }

    // The line is neither blank nor a comment and holds "=".
    ConfigEntry entry = *cut_config_entry(line.text);
    SettingLine setting;
    setting.line = line.number;
    setting.key = std::move(entry.key);
    setting.written_key = entry.written_key;
    setting.value = entry.value;
    setting.garbled = lone_cr;
    if (meant.size() != line.text.size()) {
      // The mark holds no "=" and trimming removes only white space, so `meant` still has the "="
      // found in the line.
      const ConfigEntry meant_entry = *cut_config_entry(meant);
      // The setting keeps the key as the helper reads it, mark included. Its finding has to wait
      // until all lines are grouped, and the jump to the next line keeps it from being reported as
      // unknown too.
      if (is_known_key(meant_entry.key)) {
        hidden_keys.emplace_back(line.number, meant_entry.key);
        settings.push_back(std::move(setting));
        continue;
      }
      // An unknown key behind a mark is quoted and compared without the mark, which would
      // otherwise count against the suggestion.
      setting.written_key = meant_entry.written_key;
    }
    // A key broken by a lone CR has already been reported as ignored. When the CR stands after the
    // "=", the key is intact and is still checked here.
    if (!is_known_key(setting.key) && !(lone_cr && line.text.find('\r') < equals)) {
      if (setting.written_key.empty()) {
        unknown.add_at(line.number, [] { return std::string("no key before \"=\": ignored"); });
      } else {
        unknown.add_at(line.number, [&] {
          std::string message = "unknown key " + quote_text(setting.written_key);
          if (auto near = suggested_key(to_lower(setting.written_key))) {
            message += " (did you mean \"" + std::string(*near) + "\"?)";
          }
          return message + ": ignored";
        });
      }
    }
    settings.push_back(std::move(setting));
  }

  // The last line for a key is the one the helper keeps.
  std::map<std::string, std::vector<const SettingLine*>> by_key;
  // The groups point into `settings`, so nothing may be added to it from here on.
  for (const SettingLine& setting : settings) {
    if (is_known_key(setting.key)) by_key[setting.key].push_back(&setting);
  }
  const auto patterns = compile_match_patterns();
  if (!patterns) {
    out.add(0, "the built-in match patterns cannot be used (" + patterns.error().message +
                   "): \"$\" in " + std::string(setting_info(SettingKey::BrandName).key) +
                   " and " + std::string(setting_info(SettingKey::MessageidPrefix).key) +
                   " is not checked");
  }
  // Goes by key name, not by line, so findings are added out of line order here.
  for (const auto& [key, lines] : by_key) {
    const SettingLine& last = *lines.back();
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      again.add_at(lines[i]->line, [&] {
        return key + " is set again later: the last line for it, line " +
               std::to_string(last.line) + ", counts and this one is ignored";
      });
    }
    check_value(last, patterns ? &*patterns : nullptr, out);
  }
  check_map_and_texts(by_key, patterns ? &*patterns : nullptr, out);
  // Needs the finished groups, since the line that really sets the key may stand before or after
  // the hidden one.
  for (const auto& [line, key] : hidden_keys) {
    hidden.add_at(line, [&] {
      const auto set = by_key.find(key);
      std::string message = "the line starts with a byte-order mark (U+FEFF), which the helper "
                            "reads as part of the key: " + key + " is not set by this line";
      if (set != by_key.end()) {
        message += "; line " + std::to_string(set->second.back()->line) + " sets it";
      } else {
        // find_setting cannot return null here, because only keys that passed is_known_key are put
        // into hidden_keys.
        message += " and keeps its default, " + default_of(*find_setting(key));
      }
      return message;
    });
  }
  // Each finish adds the finding that counts the lines not shown one by one, so all five must run
  // before the findings are taken.
  carriage_returns.finish("lines with a carriage return that does not end them");
  skipped.finish("lines without \"=\" that the helper skips");
  unknown.finish("lines with keys the helper ignores");
  again.finish("lines for a key that is set again later");
  hidden.finish("lines whose key a byte-order mark hides");
  return out.take();
}

std::string describe_read_error(const ConfigReadError& error, const std::filesystem::path& file) {
  switch (error.kind) {
    case ConfigReadError::Kind::CannotRead:
    case ConfigReadError::Kind::OverLimit:
      return "cannot be read: " + error.file_error.describe();
    case ConfigReadError::Kind::IsFolder:
      return "is a folder";
    case ConfigReadError::Kind::NotUtf8:
      // The suggested command writes to a second file, because a shell empties the target of ">"
      // before iconv could read it. shell_word quotes a path with blanks, so that the command can
      // be pasted.
      return "is not UTF-8 text (line " + std::to_string(error.line) + ", column " +
             std::to_string(error.column) + ": " + describe_bad_bytes(error.utf8_error) +
             "; a Latin-1 file is converted with: iconv -f LATIN1 -t UTF-8 " + shell_word(file) +
             " > " + shell_word(file.string() + ".utf8") + ")";
  }
  // Reached only by a kind that has no case above.
  return "cannot be read";
}

}  // namespace qf::check
