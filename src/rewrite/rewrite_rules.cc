#include "src/rewrite/rewrite_rules.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/rewrite/rewrite_rules_internal.h"

namespace qf {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_';
}

bool is_all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Returns the group index that `reference` names, or nullopt when the
// pattern has no such group. Digits are read only while they can still
// name a group, so a huge number cannot overflow.
std::optional<std::size_t> find_group(std::string_view reference, const MatchPattern& pattern,
                                      std::size_t group_count) {
  if (is_all_digits(reference)) {
    std::size_t index = 0;
    for (char c : reference) {
      index = index * 10 + static_cast<std::size_t>(c - '0');
      if (index >= group_count) return std::nullopt;
    }
    return index;
  }
  const std::optional<std::size_t> index = pattern.group_number(reference);
  if (!index || *index >= group_count) return std::nullopt;
  return index;
}

// Length in bytes of the UTF-8 character that starts at `text[at]`; a stray
// byte counts as one, and a character cut short by the end of the text is
// only as long as what is left of it.
std::size_t utf8_char_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  return std::min(length, text.size() - at);
}

// Replaces every match of `pattern` in `text`, or returns nullopt without
// building anything when there is no match at all. Stops with
// RoomExceeded as soon as the text built is longer than `max_size`.
std::expected<std::optional<std::string>, RuleError> replace_matches_if_any(
    std::string_view text, const MatchPattern& pattern, std::string_view replacement,
    std::size_t max_size) {
  // Without a "$" the replacement needs no groups, and asking the engine
  // for the whole match only is cheaper than for every group.
  const bool expands = replacement.find('$') != std::string_view::npos;
  const std::size_t group_count = expands ? pattern.group_count() : 1;
  MatchSearch search(pattern, text, group_count);
  std::vector<std::string_view> groups;  // storage only when expanding

  std::optional<std::string> out;
  std::size_t search_from = 0;  // where the next search starts
  std::size_t copied_to = 0;    // text before this offset is already in `out`
  std::optional<std::size_t> last_match_end;
  while (search_from <= text.size()) {
    auto found = search.find(search_from);
    if (!found) return std::unexpected(RuleError(std::move(found.error())));
    if (!*found) break;
    const std::string_view whole = search.group(0);
    const auto match_start = static_cast<std::size_t>(whole.data() - text.data());
    const std::size_t match_end = match_start + whole.size();
    const bool empty = match_start == match_end;
    // The engine reads the text character by character, so no match starts
    // or ends inside a character.

    // An empty match right where the previous match ended is not taken: that
    // place already belongs to the previous replacement. Step over one
    // character instead.
    if (empty && last_match_end == match_start) {
      if (match_start == text.size()) break;
      search_from = match_start + utf8_char_length(text, match_start);
      continue;
    }

    if (!out) {
      out.emplace();
      out->reserve(text.size() + replacement.size());
    }
    out->append(text.substr(copied_to, match_start - copied_to));
    if (expands) {
      groups.resize(group_count);
      for (std::size_t i = 0; i < group_count; ++i) groups[i] = search.group(i);
      expand_replacement(replacement, pattern, groups, *out);
    } else {
      out->append(replacement);
    }
    if (out->size() > max_size) return std::unexpected(RoomExceeded{});
    copied_to = match_end;
    last_match_end = match_end;

    if (!empty) {
      search_from = match_end;
    } else if (match_end == text.size()) {
      break;
    } else {
      // The character skipped here is copied with the text that follows.
      search_from = match_end + utf8_char_length(text, match_end);
    }
  }
  if (out) {
    out->append(text.substr(copied_to));
    if (out->size() > max_size) return std::unexpected(RoomExceeded{});
  }
  return out;
}

}  // namespace

std::expected<std::string, MatchError> replace_all_matches(std::string_view text,
                                                           const MatchPattern& pattern,
                                                           std::string_view replacement) {
  auto replaced = replace_matches_if_any(text, pattern, replacement, SIZE_MAX);
  // Without a bound only a search can fail.
  if (!replaced) return std::unexpected(std::get<MatchError>(std::move(replaced.error())));
  return *replaced ? std::move(**replaced) : std::string(text);
}

void expand_replacement(std::string_view replacement, const MatchPattern& pattern,
                        std::span<const std::string_view> groups, std::string& out) {
  std::size_t copied_to = 0;
  std::size_t dollar = replacement.find('$');
  while (dollar != std::string_view::npos) {
    out.append(replacement.substr(copied_to, dollar - copied_to));
    std::size_t after = dollar + 1;  // first byte after the whole reference
    std::optional<std::string_view> reference;
    if (after < replacement.size() && replacement[after] == '$') {
      out += '$';
      ++after;
    } else if (after < replacement.size() && replacement[after] == '{') {
      const std::size_t close = replacement.find('}', after + 1);
      if (close != std::string_view::npos) {
        reference = replacement.substr(after + 1, close - after - 1);
        after = close + 1;
      }
    } else {
      std::size_t end = after;
      while (end < replacement.size() && is_name_char(replacement[end])) ++end;
      if (end > after) {
        reference = replacement.substr(after, end - after);
        after = end;
      }
    }

    if (reference) {
      if (auto index = find_group(*reference, pattern, groups.size())) {
        out.append(groups[*index]);
      }
    } else if (after == dollar + 1) {
      out += '$';  // no valid reference follows: the "$" is plain text
    }
    copied_to = after;
    dollar = replacement.find('$', copied_to);
  }
  out.append(replacement.substr(copied_to));
}

std::string received_brand_text(std::string_view brand_name) {
  std::string text = "(";
  text += brand_name;
  text += ')';
  return text;
}

std::string message_id_start_text(std::string_view messageid_prefix) {
  std::string text = "<";
  text += messageid_prefix;
  return text;
}

std::string x_mailer_header_text(std::string_view xmailer_replacement) {
  std::string text = "X-Mailer: ";
  text += xmailer_replacement;
  return text;
}

namespace {

// Each header that is kept is written back with a CR LF after its text.
constexpr std::size_t kLineEndSize = 2;

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether `name`, of ASCII, with its capitals lowered starts with `lower`.
// No such name starts with a text that holds a byte beyond ASCII.
bool starts_with_lowered(std::string_view name, std::string_view lower) {
  if (lower.size() > name.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (ascii_lower(name[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace

RuleRun::RuleRun(const RewriteSettings& settings, const RewritePatterns& patterns,
                 RuleDetail detail, std::size_t room)
    : settings_(settings),
      patterns_(patterns),
      detail_(detail),
      room_(room),
      brand_replacement_(received_brand_text(settings.brand_name)),
      message_id_replacement_(message_id_start_text(settings.messageid_prefix)),
      hostnames_(hostname_search_for(settings, patterns)) {}

// A search over the settings' own list is used as it is; any other would
// name pairs by the wrong positions.
const HostnameSearch* RuleRun::hostname_search_for(const RewriteSettings& settings,
                                                   const RewritePatterns& patterns) {
  if (settings.hostname_map.empty()) return nullptr;
  const HostnameSearch* given = patterns.hostnames;
  if (given && given->pairs().data() == settings.hostname_map.data() &&
      given->pairs().size() == settings.hostname_map.size()) {
    return given;
  }
  return &own_search_.emplace(settings.hostname_map);
}

void RuleRun::note(RuleKind kind, std::string_view name, std::size_t index, std::size_t pair) {
  if (detail_ == RuleDetail::None) return;
  result_.events.push_back(
      {.kind = kind, .record = index, .header_name = std::string(name), .hostname_pair = pair});
}

void RuleRun::remove(HeaderRecord& record, std::size_t index, RuleKind kind) {
  record.removed = true;
  note(kind, record.name, index);
  ++result_.modification_count;
}

// The longest text the record may be given: what is left of the room
// beside its CR LF.
std::size_t RuleRun::text_room() const {
  const std::size_t taken = used_ + kLineEndSize;
  return taken < room_ ? room_ - taken : 0;
}

// A header that no rule has changed yet is its own text in the block,
// where the lookahead knows the next place of each name.
inline std::optional<HostnameHit> RuleRun::first_hostname(std::string_view text) {
  HostnameLookahead* const lookahead = patterns_.lookahead;
  if (lookahead && &lookahead->search() == hostnames_) return lookahead->first_pair(text);
  return hostnames_->first_pair(text, std::nullopt);
}

std::expected<void, RuleError> RuleRun::replace_matches(const HeaderRecord& record,
                                                        std::size_t index,
                                                        const MatchPattern& pattern,
                                                        std::string_view replacement,
                                                        RuleKind kind, Working& working) {
  auto replaced = replace_matches_if_any(record.raw, pattern, replacement, text_room());
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  if (*replaced) {
    working.text = std::move(*replaced);
    note(kind, record.name, index);
    working.fired = true;
  }
  return {};
}

std::expected<bool, RuleError> RuleRun::x_mailer(HeaderRecord& record, std::size_t index,
                                                 Working& working) {
  const auto names_server = patterns_.x_mailer.matches_in(record.raw);
  if (!names_server) return std::unexpected(RuleError(names_server.error()));
  if (!*names_server) return false;
  if (settings_.xmailer_replacement.empty()) {
    remove(record, index, RuleKind::StripXMailer);
    return true;
  }
  working.text = x_mailer_header_text(settings_.xmailer_replacement);
  if (working.text->size() > text_room()) return std::unexpected(RoomExceeded{});
  note(RuleKind::ReplaceXMailer, record.name, index);
  working.fired = true;
  return false;
}

// One search finds the first pair that occurs; after it has replaced its
// name, the next search looks only for the pairs after it, in the text it
// left, as if each pair had looked in turn.
std::expected<void, RuleError> RuleRun::hostnames(const HeaderRecord& record, std::size_t index,
                                                  Working& working) {
  if (!hostnames_) return {};
  const bool keep_matches = detail_ == RuleDetail::WithHostnameMatches;
  std::optional<std::size_t> last_pair;
  while (true) {
    const std::string_view current = working.text ? *working.text : record.raw;
    const std::optional<HostnameHit> hit = !working.text ? first_hostname(current)
                                                         : hostnames_->first_pair(current, last_pair);
    if (!hit) break;
    const HostnamePair& pair = settings_.hostname_map[hit->pair];
    std::optional<HostnameMatches> matches;
    if (keep_matches) matches.emplace();
    std::optional<std::string> replaced =
        hostnames_->finder(hit->pair).replace_all(current, hit->offset, pair.to, text_room(),
                                                  matches ? &matches->offsets : nullptr);
    if (!replaced) return std::unexpected(RoomExceeded{});
    if (matches) matches->text = working.text ? std::move(*working.text) : std::string(record.raw);
    working.text = std::move(*replaced);
    note(RuleKind::Hostname, record.name, index, hit->pair);
    if (keep_matches) result_.events.back().hostname_matches = std::move(matches);
    last_pair = hit->pair;
    working.fired = true;
  }
  return {};
}

// At most one of the rules that go by the name applies. Lengths are
// compared first: most names differ from these in length and cost no byte
// comparison.
template <typename StartsWith>
RuleRun::NameRule RuleRun::rule_for_name(std::string_view name, StartsWith starts_with) const {
  const auto is = [&](std::string_view lower) {
    return name.size() == lower.size() && starts_with(name, lower);
  };
  for (const std::string& prefix : settings_.strip_headers) {
    if (starts_with(name, prefix)) return NameRule::Strip;
  }
  if (is(kReceivedName)) return NameRule::Received;
  if (is(kMessageIdName)) return NameRule::MessageId;
  if (is(kXMailerName)) return NameRule::XMailer;
  return NameRule::None;
}

std::expected<void, RuleError> RuleRun::apply(HeaderRecord& record, std::size_t index) {
  Working working;
  std::expected<void, RuleError> named;
  const auto starts_with = [](std::string_view name, std::string_view lower) {
    return name.starts_with(lower);
  };
  switch (rule_for_name(record.name, starts_with)) {
    case NameRule::Strip:
      remove(record, index, RuleKind::StripHeader);
      return {};
    case NameRule::Received:
      named = replace_matches(record, index, patterns_.received, brand_replacement_,
                              RuleKind::BrandReceived, working);
      break;
    case NameRule::MessageId:
      named = replace_matches(record, index, patterns_.message_id, message_id_replacement_,
                              RuleKind::MessageIdPrefix, working);
      break;
    case NameRule::XMailer: {
      auto removed = x_mailer(record, index, working);
      if (!removed) return std::unexpected(std::move(removed.error()));
      if (*removed) return {};
      break;
    }
    case NameRule::None:
      break;
  }
  if (!named) return named;
  if (auto replaced = hostnames(record, index, working); !replaced) return replaced;

  if (working.fired) {
    record.replacement = std::move(working.text);  // every rule that fires sets it
    ++result_.modification_count;
  }
  used_ += (record.replacement ? record.replacement->size() : record.raw.size()) + kLineEndSize;
  return {};
}

// The decisions apply() takes for a record, on the header's own bytes: the
// name is what set_header_record makes of the text before the first ':',
// which for ASCII is that text trimmed and its capitals lowered. The host
// names are looked for first, so that a header that holds one costs no
// look at its name before its record; the lookahead answers any header
// that comes in the block's order, a stripped one too.
RuleRun::Verdict RuleRun::verdict_without_record(std::string_view block, const HeaderSpan& span,
                                                 std::size_t index) {
  if (span.lf_breaks != 0) return Verdict::NeedsRecord;
  const std::string_view raw = block.substr(span.begin, span.end - span.begin);
  if (hostnames_ && first_hostname(raw)) return Verdict::NeedsRecord;
  const std::string_view name_text = raw.substr(0, raw.find(':'));
  const std::optional<std::string_view> name = ascii_header_name(name_text);
  if (!name) return Verdict::NeedsRecord;
  const auto lowered_starts_with = [](std::string_view text, std::string_view lower) {
    return starts_with_lowered(text, lower);
  };
  switch (rule_for_name(*name, lowered_starts_with)) {
    case NameRule::None:
      used_ += raw.size() + kLineEndSize;
      return Verdict::Kept;
    case NameRule::Strip:
      if (detail_ != RuleDetail::None) {
        std::string lowered;
        set_header_name(lowered, name_text);
        note(RuleKind::StripHeader, lowered, index);
      }
      ++result_.modification_count;
      return Verdict::Removed;
    default:
      return Verdict::NeedsRecord;
  }
}

std::expected<RuleResult, RuleError> apply_rewrite_rules(std::vector<HeaderRecord>& records,
                                                         const RewriteSettings& settings,
                                                         const RewritePatterns& patterns,
                                                         RuleDetail detail, std::size_t room) {
  RuleRun run(settings, patterns, detail, room);
  for (std::size_t index = 0; index < records.size(); ++index) {
    if (auto applied = run.apply(records[index], index); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return run.take_result();
}

}  // namespace qf
