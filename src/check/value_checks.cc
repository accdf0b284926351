#include "src/check/value_checks.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/src/config/config_file.h"
#include "shared/src/log/logger.h"
#include "shared/src/text/text.h"
#include "src/check/dollar_check.h"
#include "src/check/hostname_map_checks.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/settings/helper_files.h"
#include "src/settings/rewrite_settings.h"
#include "src/settings/setting_table.h"

namespace qf::check {
namespace {

bool is_quote(char c) { return c == '"' || c == '\''; }

// True when `value` is wrapped in a pair of quotation marks.
bool in_quotes(std::string_view value) {
  if (value.size() >= 2 && is_quote(value.front()) && value.back() == value.front()) return true;
  return value.starts_with("\xE2\x80\x9C") && value.ends_with("\xE2\x80\x9D") && value.size() >= 6;
}

// Where a "#" meant as a comment starts: at the start of the value or
// after a blank. There are no comments after a value.
std::optional<std::size_t> comment_start(std::string_view value) {
  for (std::size_t at = value.find('#'); at != std::string_view::npos;
       at = value.find('#', at + 1)) {
    if (at == 0 || value[at - 1] == ' ' || value[at - 1] == '\t') return at;
  }
  return std::nullopt;
}

// The quote or comment mistake of a plain value, if any, for keys whose
// value has no syntax of its own.
void check_literal_value(const SettingLine& setting, FindingList& out) {
  const std::string written = setting.key + "=" + shown(setting.value);
  if (in_quotes(setting.value)) {
    out.add(setting.line, written + ": there is no quoting, so the quotes are part of the value");
  } else if (auto comment = comment_start(setting.value)) {
    out.add(setting.line, written + ": there are no comments after a value, so " +
                              quote_text(setting.value.substr(*comment)) + " is part of it");
  }
}

void check_modify_files(const SettingLine& setting, FindingList& out) {
  if (setting.value.empty() || switch_is_on(setting.value) ||
      setting.value == setting_info(SettingKey::ModifyFiles).fallback) {
    return;
  }
  std::string hint;
  if (in_quotes(setting.value)) {
    hint = "the quotes are part of the value, and ";
  } else if (comment_start(setting.value)) {
    hint = "\"#\" starts no comment after a value, and ";
  }
  out.add(setting.line, setting.key + "=" + shown(setting.value) + ": " + hint +
                            "only the lower-case word \"" + std::string(kSwitchOn) +
                            "\" switches it on: dry run, no file is written back");
}

// The name of the highest level a threshold of 1 to 4 lets through.
std::string_view level_name(std::uint8_t threshold) {
  return log_level_name(static_cast<LogLevel>(threshold));
}

std::string describe_threshold(std::uint8_t threshold) {
  const std::string number = "threshold " + std::to_string(threshold);
  if (threshold == 0) return number + ": nothing is logged";
  if (threshold <= static_cast<std::uint8_t>(LogLevel::Debug)) {
    return number + " (" + std::string(level_name(threshold)) + ")";
  }
  return number + ": every line is logged, as with " +
         std::to_string(static_cast<int>(LogLevel::Debug));
}

void check_log_level(const SettingLine& setting, FindingList& out) {
  const std::string_view value = setting.value;
  if (value.empty()) return;
  const std::string written = setting.key + "=" + shown(value);
  const SettingRead<std::uint8_t> read = read_log_threshold(value);
  const std::uint8_t threshold = read.value;
  if (!read.dropped.empty()) {
    // Words a writer may take for a level, with the threshold meant.
    struct Name {
      std::string_view word;
      std::uint8_t threshold;
    };
    static constexpr Name kNames[] = {
        {"none", 0}, {"off", 0},     {"error", 1}, {"errors", 1},  {"warn", 2},
        {"warning", 2}, {"info", 3}, {"debug", 4}, {"verbose", 4}, {"all", 4},
    };
    std::string hint;
    const std::string lower = to_lower(value);
    if (in_quotes(value)) {
      hint = "the quotes are part of it";
    } else if (comment_start(value)) {
      hint = "\"#\" starts no comment after a value";
    } else if (lower.starts_with("0x") || lower.starts_with("+0x") || lower.starts_with("-0x")) {
      hint = "hexadecimal is not read";
    } else {
      for (const Name& name : kNames) {
        if (lower != name.word) continue;
        hint = "write " + std::to_string(name.threshold) + " for " +
               (name.threshold == 0 ? std::string("nothing") : std::string(level_name(name.threshold)));
      }
    }
    out.add(setting.line, written + " is not a whole number" +
                              (hint.empty() ? "" : " (" + hint + ")") + ": " +
                              describe_threshold(threshold) + " is used");
    return;
  }
  const WholeNumber number = *parse_whole_number(value);
  if (number.magnitude <= 4 && (!number.negative || number.magnitude == 0)) return;
  // Past the ends of 0..4 a reader expects the nearest end: nothing for a
  // negative number, everything for a large one. Modulo 256 says otherwise
  // for some.
  const std::uint8_t expected_level = number.negative ? 0 : 4;
  const std::uint8_t actual_level = std::min<std::uint8_t>(threshold, 4);
  if (expected_level == actual_level) return;
  out.add(setting.line, written + " is taken modulo 256: " + describe_threshold(threshold));
}

// A value that starts and ends with the text the rules put around it, e.g.
// brand_name=(SMTP), which Received headers get as "((SMTP))". `framed`
// is the rules' own framing of the value, `what` names where it goes.
void check_doubled_text(const SettingLine& setting, std::string_view what,
                        std::string (*framed)(std::string_view), FindingList& out) {
  // A NUL cannot stand in a configuration line, so it marks the value.
  const std::string frame = framed(std::string_view("\0", 1));
  const std::size_t mark = frame.find('\0');
  const std::string_view before = std::string_view(frame).substr(0, mark);
  const std::string_view after = std::string_view(frame).substr(mark + 1);
  // Only the whole frame counts: "Mail (EU)" ends with ")" but brings its
  // own "(".
  std::string_view meant = setting.value;
  if ((before.empty() && after.empty()) || !meant.starts_with(before) ||
      !meant.ends_with(after) || meant.size() < before.size() + after.size()) {
    return;
  }
  meant.remove_prefix(before.size());
  meant.remove_suffix(after.size());
  out.add(setting.line, setting.key + "=" + shown(setting.value) +
                            ": the helper puts " + quote_text(framed("")) +
                            " around it itself, so " + std::string(what) +
                            quote_text(framed(setting.value)) + " (write " +
                            quote_text(setting.key + "=" + std::string(meant)) + ")");
}

void check_max_message_size(const SettingLine& setting, FindingList& out) {
  if (read_max_message_size(setting.value).dropped.empty()) return;
  out.add(setting.line, setting.key + "=" + shown(setting.value) +
                            " is not a positive whole number of bytes: the default, " +
                            std::string(setting_info(SettingKey::MaxMessageSize).fallback_means) +
                            ", is used");
}

// What the check takes in a host name as written in the map: ASCII letters,
// digits, "-", "." and "_", and every non-ASCII character (a name in
// UTF-8). This is lenient on purpose, so only a plain mistake is named; it
// is not the rule by which the preview sees where a host name ends.
bool may_stand_in_host_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Why `name` is not a host name, if it is not one.
std::optional<std::string> host_name_fault(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "is a number, like a port, not a host name";
  }
  for (char c : name) {
    if (may_stand_in_host_name(c)) continue;
    if (c == ' ' || c == '\t') return "is not a host name (it holds a blank)";
    if (c == '*' || c == '?') {
      return "is not a host name (it holds \"" + std::string(1, c) + "\", which is no wildcard)";
    }
    return "is not a host name (it holds " + quote_text(std::string_view(&c, 1)) + ")";
  }
  return std::nullopt;
}

struct KeptPair {
  std::string_view piece;  // as written, trimmed
  std::string_view from;
  std::string_view to;
};

// True when `piece` holds the start of the comment that `value` (its list)
// was found to hold.
bool holds_comment(std::string_view value, std::string_view piece,
                   std::optional<std::size_t> comment) {
  if (!comment) return false;
  const auto piece_begin = static_cast<std::size_t>(piece.data() - value.data());
  return *comment >= piece_begin && *comment < piece_begin + piece.size();
}

// Where a "#" meant as a comment starts in a list, said in a finding that
// names what the list is made of (`piece`).
std::optional<std::size_t> list_comment(const SettingLine& setting, std::string_view piece,
                                        FindingList& out) {
  const std::optional<std::size_t> comment = comment_start(setting.value);
  if (comment) {
    out.add(setting.line, setting.key + ": there are no comments after a value, so " +
                              quote_text(setting.value.substr(*comment)) + " is part of the last " +
                              std::string(piece));
  }
  return comment;
}

void check_strip_headers(const SettingLine& setting, FindingList& out) {
  const std::optional<std::size_t> comment = list_comment(setting, "entry", out);
  const SettingRead<std::vector<std::string>> read =
      read_strip_headers(setting.value, PieceDetail::EveryPiece);
  RepeatedFindings faults(out, setting.line);
  for (std::size_t i = 0; i < read.value.size(); ++i) {
    const std::string_view piece = read.pieces[i];
    if (holds_comment(setting.value, piece, comment)) continue;
    const std::string& entry = read.value[i];
    // The texts are made only for the findings shown.
    const auto named = [&] { return setting.key + " entry " + quote_text(entry); };
    const auto only = [&] {
      return "it removes only headers whose names start with " + quote_text(entry);
    };
    if (is_quote(piece.front()) || is_quote(piece.back())) {
      faults.add([&] { return named() + " holds quotes, which are part of the name: " + only(); });
    } else if (entry.find(':') != std::string::npos) {
      // A header's name ends at its first ":", so it can hold none.
      faults.add([&] {
        return named() + " holds \":\", which no header name does: it removes nothing";
      });
    } else if (entry.find_first_of(" \t") != std::string::npos) {
      faults.add([&] {
        return named() + " holds a blank: " + only() +
               ", which no well-formed header has (a \",\" missing?)";
      });
    } else if (const std::size_t star = entry.find_first_of("*?"); star != std::string::npos) {
      faults.add([&] {
        std::string message = named() + ": \"" + entry.substr(star, 1) +
                              "\" is no wildcard but part of the name, so it removes only "
                              "headers whose names start with " + quote_text(entry);
        const std::size_t glob_tail = entry.find_last_not_of("*?");
        if (glob_tail != std::string::npos && entry.find_first_of("*?") > glob_tail) {
          message += " (every entry is a name prefix already: write " +
                     quote_text(entry.substr(0, glob_tail + 1)) + ")";
        }
        return message;
      });
    }
  }
  faults.finish(setting.key + " entries that are no header-name prefixes");
}

template <typename SegmentFn>
void for_each_colon_segment(std::string_view text, SegmentFn segment_fn) {
  while (true) {
    const std::size_t colon = text.find(':');
    segment_fn(trim_white_space(text.substr(0, colon)));
    if (colon == std::string_view::npos) return;
    text.remove_prefix(colon + 1);
  }
}

// The fault of one pair's two names, if any.
std::optional<std::string> pair_names_fault(std::string_view key, const KeptPair& pair) {
  // Most pairs have no fault: the texts are made only for those that do.
  const std::optional<std::string> from_fault = host_name_fault(pair.from);
  const std::optional<std::string> to_fault = host_name_fault(pair.to);
  if (!from_fault && !to_fault && !is_quote(pair.piece.front()) &&
      !is_quote(pair.piece.back()) && pair.piece.find(';') == std::string_view::npos &&
      pair.to.find(':') == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string named = std::string(key) + " pair " + quote_text(pair.piece);
  const std::string result = quote_text(pair.from) + " is replaced by " + quote_text(pair.to);
  if (is_quote(pair.piece.front()) || is_quote(pair.piece.back())) {
    return named + " holds quotes, which become part of the names: " + result;
  }
  if (pair.piece.find(';') != std::string_view::npos) {
    std::string fixed(pair.piece);
    std::replace(fixed.begin(), fixed.end(), ';', ',');
    return named + " holds \";\", which separates no pairs: pairs are separated by "
                          "\",\" (write " + quote_text(fixed) + "), and as written " + result;
  }
  if (pair.to.find(':') != std::string_view::npos) {
    // A stretch of digits between colons, or after the last one, is a port.
    bool port = false;
    for_each_colon_segment(pair.to, [&](std::string_view segment) {
      port = port || (!segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) {
                        return c >= '0' && c <= '9';
                      }));
    });
    return named + " holds a second \":\", which belongs to the public name: " + result +
                      (port ? " (a port cannot be part of a name)" : "");
  }
  if (from_fault) {
    return named + ": the internal name " + quote_text(pair.from) + " " + *from_fault +
                      ": it is replaced as plain text wherever it occurs";
  }
  if (to_fault) {
    return named + ": the public name " + quote_text(pair.to) + " " + *to_fault + ": " + result;
  }
  return std::nullopt;
}

// The finding for a hostname_map piece the helper drops.
std::string describe_dropped_pair(std::string_view key, const DroppedPiece& dropped) {
  const std::string_view piece = dropped.text;
  const std::string named = std::string(key) + " piece " + quote_text(piece);
  switch (dropped.reason) {
    case DropReason::NoColon: {
      std::string_view arrow;
      for (std::string_view mark : {"->", "=>", "="}) {
        if (arrow.empty() && piece.find(mark) != std::string_view::npos) arrow = mark;
      }
      if (arrow.empty()) {
        return named + " has no \":\" between an internal and a public name: dropped";
      }
      const std::size_t at = piece.find(arrow);
      const std::string fixed = std::string(trim_white_space(piece.substr(0, at))) + ":" +
                                std::string(trim_white_space(piece.substr(at + arrow.size())));
      return named + " is written with \"" + std::string(arrow) +
             "\", but a pair is internal:public: dropped (write " + quote_text(fixed) + ")";
    }
    case DropReason::NoInternalName:
      return named + " has no internal name before \":\": dropped";
    case DropReason::NoPublicName:
      return named + " has no public name after \":\": dropped";
    case DropReason::NotByteCount:
    case DropReason::NotWholeNumber:
      break;
  }
  return named + ": dropped";
}

void check_hostname_map(const SettingLine& setting, FindingList& out) {
  const std::optional<std::size_t> comment = list_comment(setting, "pair", out);
  const SettingRead<std::vector<HostnamePair>> read =
      read_hostname_map(setting.value, PieceDetail::EveryPiece);
  RepeatedFindings dropped_pieces(out, setting.line);
  RepeatedFindings name_faults(out, setting.line);
  RepeatedFindings capitals(out, setting.line);
  auto dropped = read.dropped.begin();
  for (std::size_t i = 0; i <= read.value.size(); ++i) {
    // The pieces dropped before this pair, in the order of the list.
    for (; dropped != read.dropped.end() && dropped->kept_before == i; ++dropped) {
      dropped_pieces.add([&] { return describe_dropped_pair(setting.key, *dropped); });
    }
    if (i == read.value.size()) break;
    const KeptPair pair{read.pieces[i], read.value[i].from, read.value[i].to};
    if (holds_comment(setting.value, pair.piece, comment)) continue;
    if (std::optional<std::string> fault = pair_names_fault(setting.key, pair)) {
      name_faults.add([&] { return std::move(*fault); });
    }
    if (to_lower(pair.from) != pair.from) {
      capitals.add([&] {
        return setting.key + " pair " + quote_text(pair.piece) +
               ": matching is exact and case-sensitive, so only " + quote_text(pair.from) +
               " written in these capitals is replaced";
      });
    }
  }
  dropped_pieces.finish(setting.key + " pieces dropped");
  name_faults.finish(setting.key + " pairs with names that are no host names");
  capitals.finish(setting.key + " pairs with capitals in their internal names");
}

void check_folder_value(const SettingLine& setting, FindingList& out) {
  check_literal_value(setting, out);
  const std::string written = setting.key + "=" + shown(setting.value);
  if (setting.value.starts_with('~')) {
    // Only a shell expands "~"; to the helper it is a folder's name.
    std::string message = written + ": the helper does not expand \"~\": it takes the path as "
                                    "written, relative to the working directory the mail server "
                                    "gives it, where \"~\" is a folder of that name; write the "
                                    "full path";
    if (const std::optional<HomeExpansion> home = expand_home(setting.value)) {
      message += " (" + quote_text(setting.key + "=" + home->path) + ", if \"~\" means " +
                 home->whose + ")";
    }
    out.add(setting.line, std::move(message));
    return;
  }
  if (setting.key == setting_info(SettingKey::LogDir).key && !setting.value.empty() &&
      setting.value.front() != '/') {
    out.add(setting.line, written +
                              " is a relative path: the helper takes it from the working "
                              "directory the mail server gives it, not from its own folder");
  }
}

}  // namespace

std::optional<HomeExpansion> expand_home(std::string_view path) {
  if (!path.starts_with('~')) return std::nullopt;
  const std::size_t slash = path.find('/');
  const std::string_view user = path.substr(1, slash == std::string_view::npos ? slash : slash - 1);
  const std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash);
  std::string home;
  std::string whose;
  // The reentrant look-ups, so that no other thread's look-up is disturbed.
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (user.empty()) {
    const char* env = std::getenv("HOME");
    if (env != nullptr && env[0] == '/') {
      home = env;
    } else if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
               found != nullptr) {
      home = found->pw_dir;
    }
    whose = "your home folder";
  } else {
    const std::string name(user);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
      home = found->pw_dir;
    }
    whose = "the home folder of " + shown(name);
  }
  if (home.empty() || home.front() != '/') return std::nullopt;
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  return HomeExpansion{home == "/" && !rest.empty() ? std::string(rest) : home + std::string(rest),
                       std::move(whose)};
}

// REQUIRES: `setting` has a known key.
void check_value(const SettingLine& setting, const CompiledPatterns* patterns, FindingList& out) {
  if (setting.garbled) return;
  switch (find_setting(setting.key)->id) {
    case SettingKey::ModifyFiles:
      check_modify_files(setting, out);
      return;
    case SettingKey::LogLevel:
      check_log_level(setting, out);
      return;
    case SettingKey::MaxMessageSize:
      check_max_message_size(setting, out);
      return;
    case SettingKey::StripHeaders:
      check_strip_headers(setting, out);
      return;
    case SettingKey::HostnameMap:
      check_hostname_map(setting, out);
      return;
    case SettingKey::LogDir:
    case SettingKey::TsmBaseDir:
      check_folder_value(setting, out);
      return;
    case SettingKey::BrandName:
      check_literal_value(setting, out);
      check_doubled_text(setting, "Received headers get ", received_brand_text, out);
      if (patterns != nullptr) check_dollar(setting, *patterns, out);
      return;
    case SettingKey::MessageidPrefix:
      check_literal_value(setting, out);
      check_doubled_text(setting, "Message-IDs start ", message_id_start_text, out);
      if (patterns != nullptr) check_dollar(setting, *patterns, out);
      return;
    case SettingKey::XmailerReplacement:
      check_literal_value(setting, out);
      if (patterns != nullptr) check_dollar(setting, *patterns, out);
      return;
  }
}

}  // namespace qf::check
