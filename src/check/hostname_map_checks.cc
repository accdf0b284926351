#include "src/check/hostname_map_checks.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/rewrite/hostname_search.h"
#include "src/rewrite/pattern_engine.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/settings/setting_table.h"

namespace qf::check {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// One name looked for by Knuth, Morris and Pratt's search: time linear in
// the text however the name repeats itself. The library's find is not, on
// names such as "aaa...c" in "aaa...d", and a configuration may hold those.
class NameScan {
 public:
  explicit NameScan(std::string_view name) : name_(name), border_(name.size(), 0) {
    for (std::size_t i = 1, length = 0; i < name.size(); ++i) {
      while (length > 0 && name[i] != name[length]) length = border_[length - 1];
      if (name[i] == name[length]) ++length;
      border_[i] = length;
    }
  }

  // Returns where the name first occurs in `text` at `from` or later, or
  // kNone. REQUIRES: the name is not empty.
  std::size_t find(std::string_view text, std::size_t from = 0) const {
    std::size_t state = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
      state = step(state, text[i]);
      if (state == name_.size()) return i + 1 - name_.size();
    }
    return kNone;
  }

  // True when the name occurs in `text`, or `text` ends with a start of it:
  // text put in before a name's remaining bytes can make the name up.
  bool meets_end_of(std::string_view text) const {
    std::size_t state = 0;
    for (char c : text) {
      state = step(state, c);
      if (state == name_.size()) return true;
    }
    return state > 0;
  }

 private:
  std::size_t step(std::size_t state, char c) const {
    while (state > 0 && (state == name_.size() || name_[state] != c)) state = border_[state - 1];
    return name_[state] == c ? state + 1 : state;
  }

  std::string_view name_;
  std::vector<std::size_t> border_;  // longest proper border of each start of the name
};

// True when `a` and `b` can share text: laid over each other at some
// offset, they agree wherever both have a byte. An inserted `b` can then
// make up the whole or part of an occurrence of `a`.
bool can_overlap(const NameScan& a_scan, std::string_view a, std::string_view b) {
  return a_scan.meets_end_of(b) || NameScan(b).meets_end_of(a);
}

// The work the checks of one map may do, in bytes read, so that a hostile
// map costs at most a fixed multiple of its size.
class WorkBudget {
 public:
  explicit WorkBudget(std::size_t map_bytes) : left_(kFloor + kPerMapByte * map_bytes) {}

  // Takes a step of work over `bytes`; false, from then on, once the
  // budget is spent. A step costs something however short its text.
  bool take(std::size_t bytes) {
    const std::size_t cost = bytes + kPerStep;
    if (spent_ || cost > left_) {
      spent_ = true;
      return false;
    }
    left_ -= cost;
    return true;
  }
  bool spent() const { return spent_; }

 private:
  // Measured: the most work allowed takes about a second on a 16 MiB map.
  static constexpr std::size_t kFloor = std::size_t{16} << 20;
  static constexpr std::size_t kPerMapByte = 8;
  static constexpr std::size_t kPerStep = 16;
  std::size_t left_;
  bool spent_ = false;
};

std::size_t map_bytes(std::span<const HostnamePair> pairs) {
  std::size_t bytes = 0;
  for (const HostnamePair& pair : pairs) bytes += pair.from.size() + pair.to.size() + 1;
  return bytes;
}

// The helper's host-name search, with the last few pairs looked for one
// by one in linear time: the search itself looks for its last few with the
// library's find (see NameScan), and from kOneByOne pairs on it runs its
// automaton, which reads each byte once.
class NameFinder {
 public:
  // Each search takes its work from `budget`, which must outlive this.
  NameFinder(std::span<const HostnamePair> pairs, WorkBudget& budget)
      : search_(pairs), pairs_(pairs), budget_(budget),
        tail_begin_(pairs.size() > kOneByOne ? pairs.size() - kOneByOne : 0) {
    for (std::size_t i = tail_begin_; i < pairs.size(); ++i) tail_.emplace_back(pairs[i].from);
  }

  // As HostnameSearch::first_pair; nothing, too, once the budget is spent.
  std::optional<HostnameHit> first_pair(std::string_view text,
                                        std::optional<std::size_t> after) const {
    // A byte may end several names, each looked at.
    if (!budget_.take(kPerSearchedByte * text.size())) return std::nullopt;
    const std::size_t lowest = after ? *after + 1 : 0;
    if (lowest < tail_begin_) return search_.first_pair(text, after);
    for (std::size_t pair = lowest; pair < pairs_.size(); ++pair) {
      const std::size_t offset = tail_[pair - tail_begin_].find(text);
      if (offset != kNone) return HostnameHit{.pair = pair, .offset = offset};
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kOneByOne = 8;
  static constexpr std::size_t kPerSearchedByte = 8;
  HostnameSearch search_;
  std::span<const HostnamePair> pairs_;
  WorkBudget& budget_;
  std::size_t tail_begin_;
  std::vector<NameScan> tail_;
};

// What the pairs after `after` (all of them when empty) make of `text`, as
// the rule does: each pair that occurs replaces its name, and the next
// search looks only for the pairs after it.
struct Followed {
  enum class End : std::uint8_t {
    Done,
    TooLong,     // it grew past kGrowthShown times its length, plus a little
    OutOfWork,   // the budget ran out
  };
  End end = End::Done;
  std::optional<std::string> text;  // the result, when a pair changed it
  // The pair whose whole name the text became, when asked to stop there:
  // from then on it goes as that pair's public name goes.
  std::optional<std::size_t> became_name_of;
  std::optional<std::size_t> first_rewriter;  // the first pair that changed it
};

// How much longer a followed text may grow before it is taken for a map
// that grows text at every pair.
constexpr std::size_t kGrowthShown = 16;

Followed follow_pairs(std::string_view text, std::span<const HostnamePair> pairs,
                      const NameFinder& names, std::optional<std::size_t> after,
                      bool stop_at_whole_name, WorkBudget& budget) {
  const std::size_t limit = kGrowthShown * text.size() + 256;
  Followed followed;
  std::string_view current = text;
  while (true) {
    const std::optional<HostnameHit> hit = names.first_pair(current, after);
    if (budget.spent()) {
      followed.end = Followed::End::OutOfWork;
      break;
    }
    if (!hit) break;
    const HostnamePair& pair = pairs[hit->pair];
    if (stop_at_whole_name && current == pair.from) {
      followed.became_name_of = hit->pair;
      break;
    }
    if (!followed.first_rewriter) followed.first_rewriter = hit->pair;
    std::string next = replace_every_name(current, pair);
    if (next.size() > limit) {
      followed.end = Followed::End::TooLong;
      break;
    }
    if (!budget.take(next.size())) {
      followed.end = Followed::End::OutOfWork;
      break;
    }
    followed.text = std::move(next);
    current = *followed.text;
    after = hit->pair;
  }
  return followed;
}

// `text` cut to a length a finding can quote, at a character's start.
std::string_view abbreviated(std::string_view text) {
  constexpr std::size_t kQuoted = 120;
  if (text.size() <= kQuoted) return text;
  std::size_t cut = kQuoted;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string quoted_result(std::string_view text) {
  const std::string_view cut = abbreviated(text);
  std::string quoted = quote_text(cut);
  if (cut.size() < text.size()) {
    quoted += " (" + std::to_string(text.size()) + " bytes, the first " +
              std::to_string(cut.size()) + " shown)";
  }
  return quoted;
}

std::string pair_named(const MapLine& map, std::size_t pair) {
  return "pair " + quoted_result(map.pieces[pair]);
}

// A later pair whose internal name holds an earlier pair's never fires
// when nothing from that earlier pair on can bring the earlier name back:
// no replacement text shares any stretch with it.
//
// The names are searched for among the distinct internal names, so equal
// names cost one look, not one per pair. Of equal names the first is named
// when nothing brings it back; else the last one before the later pair
// decides, since a pair that brings the name back after an earlier one
// does so after the last one too. Which pair first brings a name back is
// worked out once for a run of later pairs.
void check_pairs_that_never_apply(const MapLine& map, WorkBudget& budget, FindingList& out) {
  const std::span<const HostnamePair> pairs = map.pairs;
  std::vector<HostnamePair> distinct;
  std::vector<std::vector<std::size_t>> positions;
  std::unordered_map<std::string_view, std::size_t> distinct_of;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [at, added] = distinct_of.try_emplace(pairs[i].from, distinct.size());
    if (added) {
      distinct.push_back({pairs[i].from, {}});
      positions.emplace_back();
    }
    positions[at->second].push_back(i);
  }
  const NameFinder finder(distinct, budget);

  // For each distinct name: no pair from `from` up to `first` brings it
  // back, and pair `first` does (pairs.size(): none does).
  struct BroughtBack {
    std::size_t from = kNone;
    std::size_t first = 0;
  };
  std::vector<BroughtBack> brought_back(distinct.size());
  const auto first_to_bring_back = [&](std::size_t name,
                                       std::size_t earlier) -> std::optional<std::size_t> {
    BroughtBack& known = brought_back[name];
    if (known.from != kNone && known.from <= earlier && known.first >= earlier) return known.first;
    const std::string_view from = distinct[name].from;
    const NameScan scan(from);
    std::size_t first = earlier;
    for (; first < pairs.size(); ++first) {
      if (!budget.take(from.size() + pairs[first].to.size())) return std::nullopt;
      if (can_overlap(scan, from, pairs[first].to)) break;
    }
    known = {earlier, first};
    return first;
  };

  // The same for the first pair of each name, which stays put.
  std::vector<std::optional<std::size_t>> first_of_name(distinct.size());

  RepeatedFindings never(out, map.line);
  std::size_t later = 1;
  for (; later < pairs.size(); ++later) {
    const std::string_view name = pairs[later].from;
    std::optional<std::size_t> after;
    bool stopped = false;
    while (true) {
      const std::optional<HostnameHit> hit = finder.first_pair(name, after);
      if (budget.spent()) {
        stopped = true;
        break;
      }
      if (!hit) break;
      after = hit->pair;
      const std::vector<std::size_t>& at = positions[hit->pair];
      const auto past = std::lower_bound(at.begin(), at.end(), later);
      // The name first stands at or after this pair, and so do the rest.
      if (past == at.begin()) break;
      // The first pair of this name is named when it is not brought back
      // either; that is the pair a reader looks for.
      std::size_t earlier = at.front();
      std::optional<std::size_t> first = first_of_name[hit->pair];
      if (!first) first = first_of_name[hit->pair] = first_to_bring_back(hit->pair, earlier);
      if (first && *first < later) {
        earlier = *std::prev(past);
        first = first_to_bring_back(hit->pair, earlier);
      }
      if (!first) {
        stopped = true;
        break;
      }
      if (*first < later) continue;
      never.add([&] {
        const std::string named = std::string(map.key) + " " + pair_named(map, later);
        const std::string before = pair_named(map, earlier) + " before it";
        const std::string_view from = pairs[earlier].from;
        if (name == from) {
          return named + " never applies: " + before + " has already replaced every " +
                 quoted_result(from);
        }
        return named + " never applies: " + before + " has already replaced the " +
               quoted_result(from) + " in every " + quoted_result(name) +
               " (list the longer name first)";
      });
      break;
    }
    if (stopped) break;
  }
  never.finish(std::string(map.key) + " pairs that never apply");
  if (later < pairs.size()) {
    out.add(map.line, std::string(map.key) + ": the check of which pairs never apply stopped at " +
                          pair_named(map, later) + ", the map being too tangled to follow in "
                          "full; the pairs from there on are not checked");
  }
}

// The internal names that the map hides: those of the pairs whose public
// name does not hold them. A name that a pair's own public name holds
// ("mail:mail.example.com", "a:a") goes out by that pair's choice anyway.
class HiddenNames {
 public:
  HiddenNames(std::span<const HostnamePair> pairs, WorkBudget& budget) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (NameScan(pairs[i].from).find(pairs[i].to) != kNone) continue;
      names_.push_back({pairs[i].from, {}});
      pair_of_.push_back(i);
    }
    finder_.emplace(names_, budget);
  }
  // The finder points into names_.
  HiddenNames(const HiddenNames&) = delete;
  HiddenNames& operator=(const HiddenNames&) = delete;

  // Returns the lowest pair whose hidden internal name occurs in `text`.
  std::optional<std::size_t> first_in(std::string_view text) const {
    const std::optional<HostnameHit> hit = finder_->first_pair(text, std::nullopt);
    if (!hit) return std::nullopt;
    return pair_of_[hit->pair];
  }

 private:
  std::vector<HostnamePair> names_;
  std::vector<std::size_t> pair_of_;
  std::optional<NameFinder> finder_;  // over names_, built once it is complete
};

// Each pair's public name followed through the pairs after it, as the rule
// treats the text it puts in: when what comes out still holds an internal
// name, the name the map exists to hide goes out in every header the pair
// rewrites; when it grows many times over, a chain of pairs rewrites what
// earlier ones put in with longer texts (a:aa, a:aa, ... doubles a header
// at every pair). Worked out from the last pair back, so a public name
// that becomes another pair's whole internal name goes on as that pair's
// does, and equal pairs cost one look.
void check_public_names(const MapLine& map, const NameFinder& names, const HiddenNames& hidden,
                        WorkBudget& budget, FindingList& out) {
  const std::span<const HostnamePair> pairs = map.pairs;
  enum class End : std::uint8_t { AsWritten, Changed, AsPair, Grows, NotFollowed };
  std::vector<End> end(pairs.size(), End::AsWritten);
  std::vector<std::string> changed(pairs.size());
  // For AsPair, the pair it goes as; for Grows, the first pair to rewrite it.
  std::vector<std::size_t> other(pairs.size(), kNone);
  for (std::size_t i = pairs.size(); i-- > 0;) {
    Followed followed = follow_pairs(pairs[i].to, pairs, names, i, true, budget);
    if (followed.end == Followed::End::OutOfWork) {
      end[i] = End::NotFollowed;
    } else if (followed.end == Followed::End::TooLong) {
      end[i] = End::Grows;
      other[i] = *followed.first_rewriter;
    } else if (followed.became_name_of) {
      const std::size_t pair = *followed.became_name_of;
      end[i] = End::AsPair;
      other[i] = end[pair] == End::AsPair ? other[pair] : pair;
    } else if (followed.text) {
      end[i] = End::Changed;
      changed[i] = std::move(*followed.text);
    }
  }

  // The internal name each result holds, looked for once per result.
  std::vector<std::optional<std::optional<std::size_t>>> holds(pairs.size());
  RepeatedFindings leaks(out, map.line);
  RepeatedFindings grows(out, map.line);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::size_t result = end[i] == End::AsPair ? other[i] : i;
    if (end[result] == End::NotFollowed) continue;
    if (end[result] == End::Grows) {
      grows.add([&] {
        return std::string(map.key) + " " + pair_named(map, i) + ": its public name " +
               quote_text(pairs[i].to) + " grows to more than " + std::to_string(kGrowthShown) +
               " times its length through the pairs after it, the first of which to rewrite it "
               "is " + pair_named(map, other[result]) + ": each pair that puts a longer text in "
               "place of a name an earlier public name holds makes a header grow again (give "
               "the pairs public names that hold no internal name of a later pair)";
      });
      continue;
    }
    const std::string_view text =
        end[result] == End::Changed ? std::string_view(changed[result]) : pairs[result].to;
    if (!holds[result]) {
      holds[result] = hidden.first_in(text);
      if (budget.spent()) break;
    }
    if (!*holds[result]) continue;
    const std::size_t internal = **holds[result];
    leaks.add([&] {
      std::string message = std::string(map.key) + " " + pair_named(map, i) + ": its public name ";
      if (text == pairs[i].to) {
        message += quote_text(pairs[i].to) + ", which no pair after it changes,";
      } else {
        message += quote_text(pairs[i].to) + " comes out of the pairs after it as " +
                   quoted_result(text) + ", which";
      }
      message += " still holds the internal name " + quote_text(pairs[internal].from);
      if (internal == i) {
        return message + " of this very pair: every header it rewrites still names it (give it "
                         "another public name)";
      }
      if (internal < i) {
        return message + " of " + pair_named(map, internal) + " before it: every header this "
                         "pair rewrites goes out naming it (list this pair before that one, or "
                         "give it another public name)";
      }
      return message + " of " + pair_named(map, internal) + ", which the pairs after it bring "
                       "back: every header this pair rewrites goes out naming it (reorder the "
                       "pairs, or give it another public name)";
    });
  }
  leaks.finish(std::string(map.key) + " pairs whose public names still hold an internal name");
  grows.finish(std::string(map.key) + " pairs whose public names grow at every pair");
  if (budget.spent()) {
    out.add(map.line, std::string(map.key) + ": the check of what the public names come out "
                          "as stopped early, the map being too tangled to follow in full; some "
                          "pairs are not checked");
  }
}

// What a text setting puts into headers comes out of the map as: a finding
// when it still holds an internal name, or names the server's product.
void check_text_against_map(const SettingLine& setting, const MapLine& map,
                            const NameFinder* names, const HiddenNames* hidden,
                            const CompiledPatterns* patterns, WorkBudget& budget,
                            FindingList& out) {
  const std::string_view value = setting.value;
  if (value.empty()) return;
  const std::string written = setting.key + "=" + shown(setting.value);
  std::string result(value);
  if (names != nullptr) {
    Followed followed = follow_pairs(value, map.pairs, *names, std::nullopt, false, budget);
    if (followed.text) result = std::move(*followed.text);
    const std::optional<std::size_t> internal =
        followed.end == Followed::End::Done ? hidden->first_in(result) : std::nullopt;
    if (internal) {
      out.add(setting.line,
              written + ": what it puts into headers comes out of " + std::string(map.key) +
                  " as " + quoted_result(result) + ", which still holds the internal name " +
                  quoted_result(map.pairs[*internal].from) + " of " +
                  pair_named(map, *internal) + ": every header it goes into names it (write a "
                  "public name)");
    }
  }
  if (patterns == nullptr) return;
  // The X-Mailer rule's pattern is the one that knows the product by name.
  MatchSearch product(*patterns->x_mailer, result, 1);
  const std::expected<bool, MatchError> named = product.find(0);
  if (named && *named) {
    out.add(setting.line, written + ": what it puts into headers names the server's product (" +
                              quote_text(product.group(0)) +
                              "), which the rules exist to remove (write a name of your own)");
    return;
  }
  if (find_setting(setting.key)->id != SettingKey::MessageidPrefix) return;
  const std::string start = message_id_start_text(result);
  MatchSearch prefix(*patterns->message_id, start, 1);
  const std::expected<bool, MatchError> same = prefix.find(0);
  if (same && *same) {
    out.add(setting.line, written + ": Message-IDs then start " + quote_text(start) +
                              ", which is the server's own prefix the rule exists to replace "
                              "(write a prefix of your own)");
  }
}

}  // namespace

std::string replace_every_name(std::string_view text, const HostnamePair& pair) {
  const NameScan scan(pair.from);
  std::string out;
  std::size_t copied_to = 0;
  for (std::size_t at = scan.find(text); at != kNone; at = scan.find(text, copied_to)) {
    out.append(text.substr(copied_to, at - copied_to));
    out.append(pair.to);
    copied_to = at + pair.from.size();
  }
  out.append(text.substr(copied_to));
  return out;
}

void check_map_as_a_whole(const MapLine& map, std::span<const SettingLine* const> texts,
                          const CompiledPatterns* patterns, FindingList& out) {
  if (!map.pairs.empty()) {
    WorkBudget budget(map_bytes(map.pairs));
    check_pairs_that_never_apply(map, budget, out);
  }
  WorkBudget budget(map_bytes(map.pairs));
  std::optional<NameFinder> names;
  std::optional<HiddenNames> hidden;
  if (!map.pairs.empty()) {
    names.emplace(map.pairs, budget);
    hidden.emplace(map.pairs, budget);
    check_public_names(map, *names, *hidden, budget, out);
  }
  for (const SettingLine* text : texts) {
    if (text == nullptr) continue;
    check_text_against_map(*text, map, names ? &*names : nullptr, hidden ? &*hidden : nullptr,
                           patterns, budget, out);
  }
}

}  // namespace qf::check
