#include "src/preview/config_check.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "shared/src/config/config_file.h"
#include "shared/src/log/logger.h"
#include "shared/src/text/text.h"
#include "src/preview/header_diff.h"
#include "src/preview/host_names.h"
#include "src/rewrite/match_patterns.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/settings/setting_table.h"

namespace qf::preview {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A key=value line as the helper stores it.
struct Setting {
  std::size_t line = 0;
  std::string key;              // trimmed and lower-cased: the key the helper stores
  std::string_view written_key;  // trimmed, as written
  std::string_view value;        // trimmed
  bool garbled = false;          // a lone CR ran two lines together: no value checks
};

class FindingList {
 public:
  explicit FindingList(std::string_view file) : file_(file) {}

  void add(std::size_t line, std::string message) {
    findings_.push_back({std::string(file_), line, std::move(message), FindingKind::Warning});
  }

  std::vector<Finding> take() {
    std::stable_sort(findings_.begin(), findings_.end(),
                     [](const Finding& a, const Finding& b) { return a.line < b.line; });
    return std::move(findings_);
  }

 private:
  std::string_view file_;
  std::vector<Finding> findings_;
};

// `text` with invisible format characters named, e.g. "<U+FEFF>", and
// control characters in caret notation, so that a finding shows what the
// helper really sees.
std::string shown(std::string_view text) {
  struct Invisible {
    std::string_view bytes;
    std::string_view name;
  };
  static constexpr Invisible kInvisible[] = {
      {"\xEF\xBB\xBF", "<U+FEFF>"}, {"\xE2\x80\x8B", "<U+200B>"}, {"\xE2\x80\x8C", "<U+200C>"},
      {"\xE2\x80\x8D", "<U+200D>"}, {"\xE2\x80\x8E", "<U+200E>"}, {"\xE2\x80\x8F", "<U+200F>"},
      {"\xE2\x81\xA0", "<U+2060>"}, {"\xC2\xAD", "<U+00AD>"},
  };
  std::string out;
  while (!text.empty()) {
    bool named = false;
    for (const Invisible& invisible : kInvisible) {
      if (text.starts_with(invisible.bytes)) {
        out += invisible.name;
        text.remove_prefix(invisible.bytes.size());
        named = true;
        break;
      }
    }
    if (named) continue;
    out += text.front();
    text.remove_prefix(1);
  }
  return printable_line(out);
}

// `text` in double quotes, or in single quotes when it holds a double
// quote and no single one.
std::string quote_text(std::string_view text) {
  const bool single = text.find('"') != std::string_view::npos &&
                      text.find('\'') == std::string_view::npos;
  const char mark = single ? '\'' : '"';
  return mark + shown(text) + mark;
}

bool is_known_key(std::string_view key) { return find_setting(key) != nullptr; }

// What a setting stands at when no line sets it.
std::string default_of(const SettingInfo& setting) {
  if (!setting.fallback_means.empty()) return std::string(setting.fallback_means);
  return quote_text(setting.fallback);
}

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of two neighbours each cost one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The key without the separators people put between its words.
std::string without_separators(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c != '_' && c != '-' && c != ' ' && c != '.') out += c;
  }
  return out;
}

// The known key that lower-case `key` most likely means: the same words
// joined otherwise, a unique start of at least five letters, or a few
// typing slips away (about one per four letters of the known key).
std::optional<std::string_view> nearest_known_key(std::string_view key) {
  const std::string bare = without_separators(key);
  std::optional<std::string_view> started;
  std::size_t starts = 0;
  for (const SettingInfo& setting : kSettings) {
    const std::string_view known = setting.key;
    const std::string known_bare = without_separators(known);
    if (bare == known_bare) return known;
    if (bare.size() >= 5 && known_bare.starts_with(bare)) {
      started = known;
      ++starts;
    }
  }
  if (starts == 1) return started;
  std::optional<std::string_view> best;
  std::size_t best_distance = SIZE_MAX;
  for (const SettingInfo& setting : kSettings) {
    const std::string_view known = setting.key;
    const std::size_t limit = std::clamp<std::size_t>(known.size() / 4, 1, 3);
    const std::size_t distance = edit_distance(key, known);
    if (distance <= limit && distance < best_distance) {
      best = known;
      best_distance = distance;
    }
  }
  return best;
}

// The first word of `text`: up to a ":" or a blank.
std::string_view first_word(std::string_view text) {
  return text.substr(0, text.find_first_of(": \t"));
}

std::optional<std::string_view> suggested_key(std::string_view lower_key) {
  if (auto near = nearest_known_key(lower_key)) return near;
  const std::string_view word = first_word(lower_key);
  if (word.size() < lower_key.size() && !word.empty()) {
    if (const SettingInfo* setting = find_setting(word)) return setting->key;
    return nearest_known_key(word);
  }
  return std::nullopt;
}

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
void check_literal_value(const Setting& setting, FindingList& out) {
  const std::string written = setting.key + "=" + shown(setting.value);
  if (in_quotes(setting.value)) {
    out.add(setting.line, written + ": there is no quoting, so the quotes are part of the value");
  } else if (auto comment = comment_start(setting.value)) {
    out.add(setting.line, written + ": there are no comments after a value, so " +
                              quote_text(setting.value.substr(*comment)) + " is part of it");
  }
}

// Expands `replacement` the way the rules do for a match of `pattern`,
// with each group shown by name ("<match>" for the whole match).
std::string expanded(std::string_view replacement, const MatchPattern& pattern) {
  const std::size_t group_count = pattern.group_count();
  // Private-use characters stand for the groups while expanding; they are
  // named afterwards.
  std::vector<std::string> marks;
  for (std::size_t i = 0; i < group_count; ++i) {
    const char32_t mark = 0xE000 + static_cast<char32_t>(i % 0x1000);
    marks.push_back({static_cast<char>(0xE0 | (mark >> 12)),
                     static_cast<char>(0x80 | ((mark >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (mark & 0x3F))});
  }
  std::vector<std::string_view> groups(marks.begin(), marks.end());
  std::string raw;
  expand_replacement(replacement, pattern, groups, raw);
  std::string out;
  for (std::size_t at = 0; at < raw.size();) {
    bool named = false;
    for (std::size_t i = 0; i < marks.size() && !named; ++i) {
      if (std::string_view(raw).substr(at).starts_with(marks[i])) {
        out += i == 0 ? "<match>" : "<group " + std::to_string(i) + ">";
        at += marks[i].size();
        named = true;
      }
    }
    if (!named) out += raw[at++];
  }
  return out;
}

// `text` with each "$$" read as one "$", left to right: what a writer who
// knows the expansion means by it.
std::string with_dollars_collapsed(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') ++i;
  }
  return out;
}

// The end of a "$" finding: the fix, and what "<match>" stands for.
std::string dollar_advice(std::string_view result) {
  std::string advice = " (write \"$$\" for a plain \"$\"";
  if (result.find("<match>") != std::string_view::npos) {
    advice += "; \"<match>\" stands for the text it replaces";
  }
  return advice + ")";
}

// brand_name and messageid_prefix go into a replacement that expands "$"
// references; xmailer_replacement is put in as it stands. A "$$" is taken
// as meant, a "$" with no reference after it stays as it is.
void check_dollar(const Setting& setting, const CompiledPatterns& patterns, FindingList& out) {
  if (setting.value.find('$') == std::string_view::npos) return;
  const std::string written = setting.key + "=" + shown(setting.value);
  const std::string value(setting.value);
  if (setting.key == "brand_name") {
    const std::string literal = received_brand_text(value);
    const std::string result = expanded(literal, *patterns.received);
    if (result == with_dollars_collapsed(literal)) return;
    out.add(setting.line, written + ": the helper expands \"$\" references in it, so Received "
                                    "headers get " + quote_text(result) + ", not " +
                              quote_text(literal) + dollar_advice(result));
  } else if (setting.key == "messageid_prefix") {
    const std::string literal = message_id_start_text(value);
    const std::string result = expanded(literal, *patterns.message_id);
    if (result == with_dollars_collapsed(literal)) return;
    out.add(setting.line, written + ": the helper expands \"$\" references in it, so Message-IDs "
                                    "start " + quote_text(result) + " in place of \"<vexio-\", not " +
                              quote_text(literal) + dollar_advice(result));
  } else if (setting.key == "xmailer_replacement") {
    if (expanded(value, *patterns.x_mailer) == value) return;
    out.add(setting.line, written + ": \"$\" references are not expanded here, unlike in "
                                    "brand_name and messageid_prefix: the header reads " +
                              quote_text(x_mailer_header_text(value)));
  }
}

void check_modify_files(const Setting& setting, FindingList& out) {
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
  out.add(setting.line, "modify_files=" + shown(setting.value) + ": " + hint +
                            "only the lower-case word \"" + std::string(kSwitchOn) +
                            "\" switches it on: dry run, no file is written back");
}

std::string describe_threshold(std::uint8_t threshold) {
  switch (threshold) {
    case 0: return "threshold 0: nothing is logged";
    case 1: return "threshold 1 (ERROR)";
    case 2: return "threshold 2 (WARN)";
    case 3: return "threshold 3 (INFO)";
    case 4: return "threshold 4 (DEBUG)";
    default: break;
  }
  return "threshold " + std::to_string(threshold) + ": every line is logged, as with 4";
}

void check_log_level(const Setting& setting, FindingList& out) {
  const std::string_view value = setting.value;
  if (value.empty()) return;
  const std::string written = "log_level=" + shown(value);
  const std::uint8_t threshold = parse_log_level(value);
  const std::optional<WholeNumber> number = parse_whole_number(value);
  if (!number) {
    struct Name {
      std::string_view word;
      std::string_view hint;
    };
    static constexpr Name kNames[] = {
        {"none", "write 0 for nothing"}, {"off", "write 0 for nothing"},
        {"error", "write 1 for ERROR"},  {"errors", "write 1 for ERROR"},
        {"warn", "write 2 for WARN"},    {"warning", "write 2 for WARN"},
        {"info", "write 3 for INFO"},    {"debug", "write 4 for DEBUG"},
        {"verbose", "write 4 for DEBUG"}, {"all", "write 4 for DEBUG"},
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
        if (lower == name.word) hint = name.hint;
      }
    }
    out.add(setting.line, written + " is not a whole number" +
                              (hint.empty() ? "" : " (" + hint + ")") + ": " +
                              describe_threshold(threshold) + " is used");
    return;
  }
  if (number->magnitude <= 4 && (!number->negative || number->magnitude == 0)) return;
  // Past the ends of 0..4 a reader expects the nearest end: nothing for a
  // negative number, everything for a large one. Modulo 256 says otherwise
  // for some.
  const std::uint8_t expected_level = number->negative ? 0 : 4;
  const std::uint8_t actual_level = std::min<std::uint8_t>(threshold, 4);
  if (expected_level == actual_level) return;
  out.add(setting.line, written + " is taken modulo 256: " + describe_threshold(threshold));
}

void check_max_message_size(const Setting& setting, FindingList& out) {
  if (setting.value.empty() || parse_byte_count(setting.value)) return;
  out.add(setting.line, "max_message_size=" + shown(setting.value) +
                            " is not a positive whole number of bytes: the default, " +
                            std::string(setting_info(SettingKey::MaxMessageSize).fallback_means) +
                            ", is used");
}

// Why `name` is not a host name, if it is not one. Letters, digits, "-",
// "." and "_" are taken, and every non-ASCII character (a name in UTF-8).
std::optional<std::string> host_name_fault(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "is a number, like a port, not a host name";
  }
  for (char c : name) {
    if (is_host_name_char(c) || c == '.' || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
      continue;
    }
    if (c == ' ' || c == '\t') return "is not a host name (it holds a blank)";
    if (c == '*' || c == '?') {
      return "is not a host name (it holds \"" + std::string(1, c) + "\", which is no wildcard)";
    }
    return "is not a host name (it holds " + quote_text(std::string_view(&c, 1)) + ")";
  }
  return std::nullopt;
}

// True when `a` and `b` can share text: laid over each other at some
// offset, they agree wherever both have a byte. An inserted `b` can then
// make up the whole or part of an occurrence of `a`.
bool can_overlap(std::string_view a, std::string_view b) {
  const auto a_size = static_cast<std::ptrdiff_t>(a.size());
  const auto b_size = static_cast<std::ptrdiff_t>(b.size());
  for (std::ptrdiff_t shift = 1 - a_size; shift < b_size; ++shift) {
    const std::ptrdiff_t begin = std::max<std::ptrdiff_t>(0, shift);
    const std::ptrdiff_t end = std::min(b_size, shift + a_size);
    bool agree = true;
    for (std::ptrdiff_t k = begin; k < end && agree; ++k) {
      agree = b[static_cast<std::size_t>(k)] == a[static_cast<std::size_t>(k - shift)];
    }
    if (agree) return true;
  }
  return false;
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

void check_strip_headers(const Setting& setting, FindingList& out) {
  const std::optional<std::size_t> comment = comment_start(setting.value);
  if (comment) {
    out.add(setting.line, "strip_headers: there are no comments after a value, so " +
                              quote_text(setting.value.substr(*comment)) +
                              " is part of the last entry");
  }
  for_each_list_piece(setting.value, [&](std::string_view piece) {
    if (holds_comment(setting.value, piece, comment)) return;
    const std::string entry = to_lower(piece);
    const std::string named = "strip_headers entry " + quote_text(entry);
    const std::string only = "it removes only headers whose names start with " +
                             quote_text(entry);
    if (is_quote(piece.front()) || is_quote(piece.back())) {
      out.add(setting.line, named + " holds quotes, which are part of the name: " + only);
    } else if (entry.find(':') != std::string::npos) {
      // A header's name ends at its first ":", so it can hold none.
      out.add(setting.line, named + " holds \":\", which no header name does: it removes nothing");
    } else if (entry.find_first_of(" \t") != std::string::npos) {
      out.add(setting.line, named + " holds a blank: " + only +
                                ", which no well-formed header has (a \",\" missing?)");
    } else if (const std::size_t star = entry.find_first_of("*?"); star != std::string::npos) {
      std::string message = named + ": \"" + entry.substr(star, 1) +
                            "\" is no wildcard but part of the name, so it removes only headers "
                            "whose names start with " + quote_text(entry);
      const std::size_t glob_tail = entry.find_last_not_of("*?");
      if (glob_tail != std::string::npos && entry.find_first_of("*?") > glob_tail) {
        message += " (every entry is a name prefix already: write " +
                   quote_text(entry.substr(0, glob_tail + 1)) + ")";
      }
      out.add(setting.line, std::move(message));
    }
  });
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

// The faults of one pair's two names, at most one finding.
void check_pair_names(std::size_t line, const KeptPair& pair, FindingList& out) {
  const std::string named = "hostname_map pair " + quote_text(pair.piece);
  const std::string result = quote_text(pair.from) + " is replaced by " + quote_text(pair.to);
  if (is_quote(pair.piece.front()) || is_quote(pair.piece.back())) {
    out.add(line, named + " holds quotes, which become part of the names: " + result);
    return;
  }
  if (pair.to.find(':') != std::string_view::npos) {
    // A stretch of digits between colons, or after the last one, is a port.
    bool port = false;
    for_each_colon_segment(pair.to, [&](std::string_view segment) {
      port = port || (!segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) {
                        return c >= '0' && c <= '9';
                      }));
    });
    out.add(line, named + " holds a second \":\", which belongs to the public name: " + result +
                      (port ? " (a port cannot be part of a name)" : ""));
    return;
  }
  if (auto fault = host_name_fault(pair.from)) {
    out.add(line, named + ": the internal name " + quote_text(pair.from) + " " + *fault +
                      ": it is replaced as plain text wherever it occurs");
  } else if (auto to_fault = host_name_fault(pair.to)) {
    out.add(line, named + ": the public name " + quote_text(pair.to) + " " + *to_fault + ": " +
                      result);
  }
}

void check_hostname_map(const Setting& setting, FindingList& out) {
  const std::optional<std::size_t> comment = comment_start(setting.value);
  if (comment) {
    out.add(setting.line, "hostname_map: there are no comments after a value, so " +
                              quote_text(setting.value.substr(*comment)) +
                              " is part of the last pair");
  }
  std::vector<KeptPair> pairs;
  for_each_list_piece(setting.value, [&](std::string_view piece) {
    const std::string named = "hostname_map piece " + quote_text(piece);
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      std::string_view arrow;
      for (std::string_view mark : {"->", "=>", "="}) {
        if (arrow.empty() && piece.find(mark) != std::string_view::npos) arrow = mark;
      }
      if (arrow.empty()) {
        out.add(setting.line, named + " has no \":\" between an internal and a public name: "
                                      "dropped");
        return;
      }
      const std::size_t at = piece.find(arrow);
      const std::string fixed = std::string(trim_white_space(piece.substr(0, at))) + ":" +
                                std::string(trim_white_space(piece.substr(at + arrow.size())));
      out.add(setting.line, named + " is written with \"" + std::string(arrow) +
                                "\", but a pair is internal:public: dropped (write " +
                                quote_text(fixed) + ")");
      return;
    }
    if (colon == 0) {
      out.add(setting.line, named + " has no internal name before \":\": dropped");
      return;
    }
    if (colon + 1 == piece.size()) {
      out.add(setting.line, named + " has no public name after \":\": dropped");
      return;
    }
    const KeptPair pair{piece, trim_white_space(piece.substr(0, colon)),
                        trim_white_space(piece.substr(colon + 1))};
    pairs.push_back(pair);
    if (holds_comment(setting.value, piece, comment)) return;
    check_pair_names(setting.line, pair, out);
    if (to_lower(pair.from) != pair.from) {
      out.add(setting.line, "hostname_map pair " + quote_text(pair.piece) +
                                ": matching is exact and case-sensitive, so only " +
                                quote_text(pair.from) + " written in these capitals is replaced");
    }
  });

  // A later pair whose internal name holds an earlier pair's never fires
  // when nothing from that earlier pair on can bring the earlier name back:
  // no replacement text shares any stretch with it.
  for (std::size_t later = 1; later < pairs.size(); ++later) {
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      const std::string_view from = pairs[earlier].from;
      if (pairs[later].from.find(from) == std::string_view::npos) continue;
      bool restored = false;
      for (std::size_t k = earlier; k < later && !restored; ++k) {
        restored = can_overlap(from, pairs[k].to);
      }
      if (restored) continue;
      const std::string named = "hostname_map pair " + quote_text(pairs[later].piece);
      const std::string before = "pair " + quote_text(pairs[earlier].piece) + " before it";
      if (pairs[later].from == from) {
        out.add(setting.line, named + " never applies: " + before +
                                  " has already replaced every " + quote_text(from));
      } else {
        out.add(setting.line, named + " never applies: " + before + " has already replaced the " +
                                  quote_text(from) + " in every " + quote_text(pairs[later].from) +
                                  " (list the longer name first)");
      }
      break;
    }
  }
}

void check_folder_value(const Setting& setting, FindingList& out) {
  check_literal_value(setting, out);
  if (setting.key == "log_dir" && !setting.value.empty() && setting.value.front() != '/') {
    out.add(setting.line, "log_dir=" + shown(setting.value) +
                              " is a relative path: the helper takes it from the working "
                              "directory the mail server gives it, not from its own folder");
  }
}

// REQUIRES: `setting` has a known key.
void check_value(const Setting& setting, const CompiledPatterns* patterns, FindingList& out) {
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
    case SettingKey::MessageidPrefix:
    case SettingKey::XmailerReplacement:
      check_literal_value(setting, out);
      if (patterns != nullptr) check_dollar(setting, *patterns, out);
      return;
  }
}

// A line the helper skips for want of "=": worth a word when it starts
// with the name of a setting.
void check_line_without_equals(const ConfigLine& line, FindingList& out) {
  const std::string_view word = first_word(line.text);
  if (word.empty()) return;
  const std::string lower = to_lower(word);
  std::optional<std::string_view> key;
  if (const SettingInfo* setting = find_setting(lower)) {
    key = setting->key;
  } else {
    key = nearest_known_key(lower);
  }
  if (!key) return;
  std::string_view rest = trim_white_space(line.text.substr(word.size()));
  if (rest.starts_with(':')) rest = trim_white_space(rest.substr(1));
  out.add(line.number, quote_text(line.text) + " has no \"=\": the helper skips the line (write " +
                           quote_text(std::string(*key) + "=" + std::string(rest)) + ")");
}

// A CR that does not end the line: the helper reads on to the next LF.
void report_lone_carriage_return(const ConfigLine& line, FindingList& out) {
  const std::size_t cr = line.text.find('\r');
  const std::size_t equals = line.text.find('=');
  std::string message =
      "holds a carriage return that does not end the line (only a line feed does): ";
  if (line.text.front() == '#') {
    message += "to the helper all of it is one comment, the text after it included";
  } else if (equals == std::string_view::npos) {
    message += "the helper skips all of it, the text after it included";
  } else if (cr < equals) {
    message += "the text around it makes up one key, " +
               quote_text(trim_white_space(line.text.substr(0, equals))) + ", which is ignored";
  } else {
    message += "the text after it is part of the value of " +
               to_lower(trim_white_space(line.text.substr(0, equals)));
  }
  out.add(line.number, std::move(message));
}

}  // namespace

std::vector<Finding> check_config_text(std::string_view file_name, std::string_view text) {
  FindingList out(file_name);
  std::vector<Setting> settings;
  // Lines whose known key a byte-order mark hides, with the key meant.
  std::vector<std::pair<std::size_t, std::string>> hidden_keys;

  for (const ConfigLine& line : config_lines(text)) {
    if (line.text.empty()) continue;
    const bool lone_cr = line.text.find('\r') != std::string_view::npos;
    if (lone_cr) report_lone_carriage_return(line, out);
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
      if (!lone_cr) check_line_without_equals({line.number, meant}, out);
      continue;
    }

    // The line is neither blank nor a comment and holds "=".
    ConfigEntry entry = *cut_config_entry(line.text);
    Setting setting;
    setting.line = line.number;
    setting.key = std::move(entry.key);
    setting.written_key = entry.written_key;
    setting.value = entry.value;
    setting.garbled = lone_cr;
    if (meant.size() != line.text.size()) {
      const ConfigEntry meant_entry = *cut_config_entry(meant);
      if (is_known_key(meant_entry.key)) {
        hidden_keys.emplace_back(line.number, meant_entry.key);
        settings.push_back(std::move(setting));
        continue;
      }
      setting.written_key = meant_entry.written_key;
    }
    if (!is_known_key(setting.key) && !(lone_cr && line.text.find('\r') < equals)) {
      if (setting.written_key.empty()) {
        out.add(line.number, "no key before \"=\": ignored");
      } else {
        std::string message = "unknown key " + quote_text(setting.written_key);
        if (auto near = suggested_key(to_lower(setting.written_key))) {
          message += " (did you mean \"" + std::string(*near) + "\"?)";
        }
        out.add(line.number, message + ": ignored");
      }
    }
    settings.push_back(std::move(setting));
  }

  // The last line for a key is the one the helper keeps.
  std::map<std::string, std::vector<const Setting*>> by_key;
  for (const Setting& setting : settings) {
    if (is_known_key(setting.key)) by_key[setting.key].push_back(&setting);
  }
  const auto patterns = compile_match_patterns();
  if (!patterns) {
    out.add(0, "the built-in match patterns cannot be used (" + patterns.error() +
                   "): \"$\" in brand_name and messageid_prefix is not checked");
  }
  for (const auto& [key, lines] : by_key) {
    const Setting& last = *lines.back();
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      out.add(lines[i]->line, key + " is set again later: the last line for it, line " +
                                  std::to_string(last.line) + ", counts and this one is ignored");
    }
    check_value(last, patterns ? &*patterns : nullptr, out);
  }
  for (const auto& [line, key] : hidden_keys) {
    const auto set = by_key.find(key);
    std::string message = "the line starts with a byte-order mark (U+FEFF), which the helper "
                          "reads as part of the key: " + key + " is not set by this line";
    if (set != by_key.end()) {
      message += "; line " + std::to_string(set->second.back()->line) + " sets it";
    } else {
      message += " and keeps its default, " + default_of(*find_setting(key));
    }
    out.add(line, std::move(message));
  }
  return out.take();
}

std::string render_finding(const Finding& finding) {
  std::string out;
  if (finding.kind == FindingKind::Note) out += "note: ";
  if (!finding.file.empty()) {
    out += shown(finding.file);
    if (finding.line != 0) out += ":" + std::to_string(finding.line);
    out += ": ";
  } else if (finding.kind == FindingKind::Warning) {
    out += "warning: ";
  }
  out += finding.message;
  return out;
}

std::string render_findings(std::span<const Finding> findings) {
  std::string out;
  for (const Finding& finding : findings) out += render_finding(finding) + "\n";
  return out;
}

std::string describe_read_error(const ConfigReadError& error) {
  switch (error.kind) {
    case ConfigReadError::Kind::CannotRead:
      return "cannot be read: " + error.file_error.describe();
    case ConfigReadError::Kind::IsFolder:
      return "is a folder";
    case ConfigReadError::Kind::NotUtf8:
      return "is not UTF-8 text (" + describe_utf8_error(error.utf8_error) + ")";
  }
  return "cannot be read";
}

}  // namespace qf::preview
