#include "src/rewrite/hostname_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qf {
namespace {

// Bytes as header text holds them, from seldom to often, roughly: capitals,
// then small letters, then digits, then the marks of addresses, dates and
// lines. A byte not listed (control bytes, bytes beyond ASCII, rare marks)
// is taken as the most seldom.
constexpr std::string_view kSeldomToOften =
    "ZQJXKVYWGFBPUHMCLDRNSIOTAEzqjxkvywgfbpu9876543210hmcldrnsioate=<>@/;()[]\t:.-\r\n ";

constexpr std::array<std::uint8_t, 256> often_ranks() {
  std::array<std::uint8_t, 256> ranks{};
  for (std::size_t i = 0; i < kSeldomToOften.size(); ++i) {
    ranks[static_cast<unsigned char>(kSeldomToOften[i])] = static_cast<std::uint8_t>(i + 1);
  }
  return ranks;
}
constexpr std::array<std::uint8_t, 256> kOftenRank = often_ranks();

// Where in `name` its most seldom byte lies, the first such when several
// are equally seldom.
std::size_t seldom_byte_at(std::string_view name) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (kOftenRank[static_cast<unsigned char>(name[i])] <
        kOftenRank[static_cast<unsigned char>(name[best])]) {
      best = i;
    }
  }
  return best;
}

// Whether the `size` bytes at `a` and `b` are the same, for a size of at
// most 32, without a call: a word at a time, the last word overlapping the
// one before it.
bool same_short(const char* a, const char* b, std::size_t size) {
  const auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (size < sizeof(std::uint64_t)) return std::memcmp(a, b, size) == 0;
  for (std::size_t i = 0; i + sizeof(std::uint64_t) < size; i += sizeof(std::uint64_t)) {
    if (word(a + i) != word(b + i)) return false;
  }
  return word(a + size - sizeof(std::uint64_t)) == word(b + size - sizeof(std::uint64_t));
}

// The two bytes of a name that a place must hold before the whole name is
// compared there: its seldom one and its last (its first, when the seldom
// one is the last).
struct PlaceTest {
  std::string_view name;
  std::size_t by;
  std::size_t other;

  // The test for the name `of` searched by its byte `at`.
  // REQUIRES: `of` is not empty and `at` lies in it.
  PlaceTest(std::string_view of, std::size_t at)
      : name(of), by(at), other(at == of.size() - 1 ? 0 : of.size() - 1) {}

  bool holds_name(const char* place) const {
    return place[by] == name[by] && place[other] == name[other] &&
           same_short(place, name.data(), name.size());
  }
};

// Calls `at_place(place)` for each place from `first` to `last` (both
// included, and the name fits at each) that holds the name, from left to
// right. It returns the first place it wants to hear of next, or null to
// stop. The whole name is compared only where the two bytes are in
// theirs, which a short name keeps cheap even where a hostile text makes
// every place such a one.
template <typename AtPlace>
void scan_places_bytewise(const PlaceTest& test, const char* first, const char* last,
                          AtPlace& at_place) {
  for (const char* place = first; place <= last; ++place) {
    if (test.holds_name(place)) {
      const char* const wanted = at_place(place);
      if (wanted == nullptr) return;
      place = wanted - 1;
    }
  }
}

#if defined(__SSE2__)
// The same, the two bytes tested 16 places at a time, where the processor
// has SSE2 (every x86-64 one does); the last places, fewer than 64, one by
// one.
template <typename AtPlace>
void scan_places(const PlaceTest& test, const char* first, const char* last, AtPlace& at_place) {
  const __m128i by = _mm_set1_epi8(test.name[test.by]);
  const __m128i other = _mm_set1_epi8(test.name[test.other]);
  // The places that have both bytes among the 16 from `at`.
  const auto both_bytes = [&](const char* at) {
    const __m128i at_by = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + test.by));
    const __m128i at_other = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + test.other));
    return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(at_by, by), _mm_cmpeq_epi8(at_other, other)))));
  };
  // 64 places a turn: where a name comes every few dozen bytes, most
  // turns hold one, so the test whether a turn holds any is seldom
  // guessed wrong.
  const char* wanted = first;
  for (; last - first >= 63; first = std::max(first + 64, wanted)) {
    std::uint64_t places = both_bytes(first) | both_bytes(first + 16) << 16 |
                           both_bytes(first + 32) << 32 | both_bytes(first + 48) << 48;
    for (; places != 0; places &= places - 1) {
      const char* const place = first + std::countr_zero(places);
      if (place < wanted || !same_short(place, test.name.data(), test.name.size())) continue;
      wanted = at_place(place);
      if (wanted == nullptr) return;
    }
  }
  if (first <= last) scan_places_bytewise(test, first, last, at_place);
}

#else
template <typename AtPlace>
void scan_places(const PlaceTest& test, const char* first, const char* last, AtPlace& at_place) {
  scan_places_bytewise(test, first, last, at_place);
}
#endif

}  // namespace

HostNameFinder::HostNameFinder(std::string_view name)
    : name_(name), seldom_at_(seldom_byte_at(name)) {}

std::size_t HostNameFinder::find(std::string_view text, std::size_t from) const {
  const std::string_view name = name_;
  if (from > text.size() || name.size() > text.size() - from) return std::string_view::npos;
  const char* const begin = text.data();
  if (name.size() > kLongHostName) {
    // A long name can share a long start with many places of a hostile
    // text; memmem's two-way search takes time linear in both.
    const void* at = ::memmem(begin + from, text.size() - from, name.data(), name.size());
    return at == nullptr ? std::string_view::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - begin);
  }
  // The C library finds each place where one byte of the name occurs, from
  // left to right, so the first place that holds the whole name is its
  // first occurrence. A short name bounds what each place costs.
  const PlaceTest test(name, seldom_at_);
  const char* const last = begin + (text.size() - name.size()) + test.by;
  for (const char* at = begin + from + test.by; at <= last; ++at) {
    at = static_cast<const char*>(
        std::memchr(at, name[test.by], static_cast<std::size_t>(last - at) + 1));
    if (at == nullptr) break;
    const char* const start = at - test.by;
    if (test.holds_name(start)) return static_cast<std::size_t>(start - begin);
  }
  return std::string_view::npos;
}

namespace {

// Copies `size` bytes, from `kWord` to twice that, as two words that may
// overlap: the first and the last.
template <std::size_t kWord>
void copy_as_two_words(char* into, const char* from, std::size_t size) {
  char head[kWord];
  char tail[kWord];
  std::memcpy(head, from, kWord);
  std::memcpy(tail, from + size - kWord, kWord);
  std::memcpy(into, head, kWord);
  std::memcpy(into + size - kWord, tail, kWord);
}

// Copies `size` bytes to `into`, which does not overlap them. Up to 32
// bytes take two loads and two stores rather than a call of the C
// library's copy, which costs more than a short piece itself.
void copy_piece(char* into, const char* from, std::size_t size) {
  if (size >= 16 && size <= 32) {
    copy_as_two_words<16>(into, from, size);
  } else if (size >= 8 && size < 16) {
    copy_as_two_words<8>(into, from, size);
  } else {
    std::memcpy(into, from, size);
  }
}

// Where the new text goes: appended to a string that grows as needed, or,
// when it cannot grow beyond the old one, written into room taken at once.
class TextOut {
 public:
  explicit TextOut(std::string& grown) : grown_(&grown) {}
  explicit TextOut(char* room) : room_(room) {}

  void put(const char* from, std::size_t size) {
    if (grown_ != nullptr) {
      grown_->append(from, size);
    } else {
      copy_piece(room_ + size_, from, size);
    }
    size_ += size;
  }
  std::size_t size() const { return size_; }

 private:
  std::string* grown_ = nullptr;
  char* room_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

std::optional<std::string> HostNameFinder::replace_all(std::string_view text, std::size_t first,
                                                      std::string_view to, std::size_t max_size,
                                                      std::vector<std::size_t>* offsets) const {
  std::string out;
  bool fits = true;
  if (to.size() <= name_.size()) {
    // The new text is no longer than the old one.
    out.resize_and_overwrite(text.size(), [&](char* room, std::size_t) {
      TextOut into(room);
      fits = replace_into(text, first, to, max_size, offsets, into);
      return fits ? into.size() : 0;
    });
  } else {
    out.reserve(text.size() + (to.size() - name_.size()));
    TextOut into(out);
    fits = replace_into(text, first, to, max_size, offsets, into);
  }
  if (!fits) return std::nullopt;
  return out;
}

template <typename Out>
bool HostNameFinder::replace_into(std::string_view text, std::size_t first, std::string_view to,
                                  std::size_t max_size, std::vector<std::size_t>* offsets,
                                  Out& out) const {
  const std::string_view name = name_;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* copied_to = begin;
  bool fits = true;
  // Takes the place of one occurrence; returns where the next may start.
  auto replace = [&](const char* place) __attribute__((always_inline)) -> const char* {
    if (offsets) offsets->push_back(static_cast<std::size_t>(place - begin));
    const auto piece = static_cast<std::size_t>(place - copied_to);
    if (out.size() + piece + to.size() > max_size) {
      fits = false;
      return nullptr;
    }
    out.put(copied_to, piece);
    out.put(to.data(), to.size());
    copied_to = place + name.size();
    return copied_to;
  };
  const char* const last = begin + (text.size() - name.size());  // the last place it fits
  // The second occurrence is looked for as the first was. A text that
  // holds two tends to hold many, and the rest of it is searched many
  // places at a time.
  const char* next = replace(begin + first);
  for (bool many = false; next != nullptr && next <= last; many = true) {
    if (many && name.size() <= kLongHostName) {
      scan_places(PlaceTest(name, seldom_at_), next, last, replace);
      break;
    }
    const std::size_t at = find(text, static_cast<std::size_t>(next - begin));
    if (at == std::string_view::npos) break;
    next = replace(begin + at);
  }
  const auto rest = static_cast<std::size_t>(end - copied_to);
  if (!fits || out.size() + rest > max_size) return false;
  out.put(copied_to, rest);
  return true;
}

HostnameSearch::HostnameSearch(std::span<const HostnamePair> pairs) : pairs_(pairs) {
  finders_.reserve(pairs.size());
  for (const HostnamePair& pair : pairs) finders_.emplace_back(pair.from);
  if (pairs.size() <= kFewPairs) return;  // no automaton needed

  // The pairs sorted by name, equal names in their own order: every node of
  // the trie is then one run of this list, the names that begin with the
  // node's text, and those that end at the node come first in the run.
  std::vector<std::uint32_t> order(pairs.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return pairs[a].from < pairs[b].from;
  });

  // The trie, breadth first: a node's children get the next numbers in the
  // order of their bytes, so each node's edges lie together.
  struct Run {
    std::size_t depth;  // length of the node's text
    std::size_t begin;  // the node's run of `order`
    std::size_t end;
  };
  // A node for each byte of the names at most, and one edge into each
  // node but the root: room for that from the start, so no list grows past it.
  std::size_t name_bytes = 0;
  for (const HostnamePair& pair : pairs) name_bytes += pair.from.size();
  child_begin_.reserve(name_bytes + 2);
  pair_begin_.reserve(name_bytes + 2);
  edge_byte_.reserve(name_bytes);
  edge_target_.reserve(name_bytes);
  pairs_at_.reserve(pairs.size());
  std::deque<Run> waiting{{0, 0, order.size()}};
  Node next_node = kRoot + 1;
  while (!waiting.empty()) {
    const Run run = waiting.front();
    waiting.pop_front();
    child_begin_.push_back(static_cast<std::uint32_t>(edge_byte_.size()));
    pair_begin_.push_back(static_cast<std::uint32_t>(pairs_at_.size()));
    std::size_t at = run.begin;
    for (; at < run.end && pairs[order[at]].from.size() == run.depth; ++at) {
      pairs_at_.push_back(order[at]);
    }
    while (at < run.end) {
      const char byte = pairs[order[at]].from[run.depth];
      std::size_t group_end = at + 1;
      while (group_end < run.end && pairs[order[group_end]].from[run.depth] == byte) ++group_end;
      edge_byte_.push_back(static_cast<unsigned char>(byte));
      edge_target_.push_back(next_node++);
      waiting.push_back({run.depth + 1, at, group_end});
      at = group_end;
    }
  }
  const std::size_t node_count = child_begin_.size();
  child_begin_.push_back(static_cast<std::uint32_t>(edge_byte_.size()));
  pair_begin_.push_back(static_cast<std::uint32_t>(pairs_at_.size()));

  root_next_.assign(256, kRoot);
  for (std::uint32_t edge = child_begin_[kRoot]; edge < child_begin_[kRoot + 1]; ++edge) {
    root_next_[edge_byte_[edge]] = edge_target_[edge];
  }

  // Every window of the shortest name's length in which a name begins
  // holds the first `window_` bytes of that name; a byte that stands in
  // no such beginning lets the window move on by its whole length.
  std::size_t shortest = 255;
  for (const HostnamePair& pair : pairs) shortest = std::min(shortest, pair.from.size());
  window_ = std::max<std::size_t>(shortest, 1);
  skip_.assign(256, static_cast<std::uint8_t>(window_));
  window_ends_name_start_.assign(256, false);
  for (const HostnamePair& pair : pairs) {
    for (std::size_t at = 0; at + 1 < window_; ++at) {
      auto& skip = skip_[static_cast<unsigned char>(pair.from[at])];
      skip = std::min(skip, static_cast<std::uint8_t>(window_ - 1 - at));
    }
    window_ends_name_start_[static_cast<unsigned char>(pair.from[window_ - 1])] = true;
  }

  // A node's suffix links lead to shallower nodes, which come first, so one
  // pass in order finds every link where it is needed.
  fail_.assign(node_count, kRoot);
  output_link_.assign(node_count, kNone);
  min_pair_.assign(node_count, kNone);
  for (Node node = kRoot; node < node_count; ++node) {
    if (node != kRoot) {
      const Node suffix = fail_[node];
      const bool suffix_has_pairs = pair_begin_[suffix + 1] > pair_begin_[suffix];
      output_link_[node] = suffix_has_pairs ? suffix : output_link_[suffix];
      min_pair_[node] = min_pair_[suffix];
      if (pair_begin_[node + 1] > pair_begin_[node]) {
        min_pair_[node] = std::min(min_pair_[node], pairs_at_[pair_begin_[node]]);
      }
    }
    for (std::uint32_t edge = child_begin_[node]; edge < child_begin_[node + 1]; ++edge) {
      fail_[edge_target_[edge]] = node == kRoot ? kRoot : step(fail_[node], edge_byte_[edge]);
    }
  }
}

HostnameSearch::Node HostnameSearch::step(Node state, unsigned char byte) const {
  for (;;) {
    if (state == kRoot) return root_next_[byte];
    const auto first = edge_byte_.begin() + child_begin_[state];
    const auto last = edge_byte_.begin() + child_begin_[state + 1];
    const auto found = std::lower_bound(first, last, byte);
    if (found != last && *found == byte) {
      return edge_target_[static_cast<std::size_t>(found - edge_byte_.begin())];
    }
    state = fail_[state];
  }
}

std::optional<HostnameHit> HostnameSearch::first_pair(std::string_view text,
                                                      std::optional<std::size_t> after) const {
  // Pairs below `lowest_allowed` no longer count; reaching it means no
  // later occurrence can beat the one found.
  const std::size_t lowest_allowed = after ? *after + 1 : 0;
  if (lowest_allowed >= pairs_.size()) return std::nullopt;
  if (pairs_.size() - lowest_allowed <= kFewPairs) {
    for (std::size_t pair = lowest_allowed; pair < pairs_.size(); ++pair) {
      const std::size_t offset = finders_[pair].find(text);
      if (offset != std::string_view::npos) return HostnameHit{.pair = pair, .offset = offset};
    }
    return std::nullopt;
  }
  const auto floor = static_cast<std::uint32_t>(lowest_allowed);

  std::uint32_t best = kNone;
  std::size_t best_end = 0;
  // No name begins before `start` but those already looked at.
  std::size_t start = 0;
  while (start + window_ <= text.size()) {
    const auto last = static_cast<unsigned char>(text[start + window_ - 1]);
    if (!window_ends_name_start_[last]) {
      start += skip_[last];
      continue;
    }
    // The automaton reads on from `start` until no name it has begun is
    // still open; names begin only after that.
    Node state = kRoot;
    std::size_t i = start;
    while (i < text.size()) {
      state = step(state, static_cast<unsigned char>(text[i]));
      ++i;
      if (state == kRoot) break;
      std::uint32_t lowest = min_pair_[state];
      if (lowest >= best) continue;  // kNone included: nothing ends here
      if (lowest < floor) {
        // Only pairs that no longer count end here at their lowest: look
        // at each name that ends here for its first pair that still does.
        lowest = kNone;
        const bool has_pairs = pair_begin_[state + 1] > pair_begin_[state];
        for (Node node = has_pairs ? state : output_link_[state]; node != kNone;
             node = output_link_[node]) {
          const auto first = pairs_at_.begin() + pair_begin_[node];
          const auto end = pairs_at_.begin() + pair_begin_[node + 1];
          const auto allowed = std::lower_bound(first, end, floor);
          if (allowed != end) lowest = std::min(lowest, *allowed);
        }
        if (lowest >= best) continue;
      }
      // The first end of a name is the end of its first occurrence.
      best = lowest;
      best_end = i;
      if (best == floor) break;
    }
    if (best == floor) break;
    start = i;
  }
  if (best == kNone) return std::nullopt;
  return HostnameHit{.pair = best, .offset = best_end - pairs_[best].from.size()};
}

HostnameLookahead::HostnameLookahead(const HostnameSearch& search, std::string_view text,
                                     std::size_t ahead)
    : search_(search), text_(text), ahead_(ahead) {}

std::optional<HostnameHit> HostnameLookahead::first_pair_outside_quiet(std::string_view piece) {
  const std::span<const HostnamePair> pairs = search_.pairs();
  const auto piece_at = reinterpret_cast<std::uintptr_t>(piece.data());
  const auto text_at = reinterpret_cast<std::uintptr_t>(text_.data());
  if (pairs.size() > HostnameSearch::kFewPairs || piece_at < text_at ||
      piece_at - text_at > text_.size() || piece.size() > text_.size() - (piece_at - text_at)) {
    return search_.first_pair(piece, std::nullopt);
  }
  const std::size_t begin = piece_at - text_at;
  const std::size_t end = begin + piece.size();
  last_hit_ = first_pair_in_text(begin, end);
  last_begin_ = begin;
  last_end_ = end;
  return last_hit_;
}

std::optional<HostnameHit> HostnameLookahead::first_pair_in_text(std::size_t begin,
                                                                 std::size_t end) {
  const std::span<const HostnamePair> pairs = search_.pairs();
  std::size_t quiet_to = text_.size();
  for (std::size_t pair = 0; pair < pairs.size(); ++pair) {
    Place& place = places_[pair];
    const std::string_view name = pairs[pair].from;
    // Known for the piece when what is known starts at or before it, has
    // its first place at or after its start, and reaches past its end or
    // to a place. Else the name is looked for anew from the piece's start.
    const bool known = place.from <= begin &&
                       (place.at == std::string_view::npos ? place.known_to >= end
                                                           : place.at >= begin);
    if (!known) {
      // The piece's end, or `ahead_` beyond its start, within the text.
      const std::size_t to = std::max(end, begin + std::min(ahead_, text_.size() - begin));
      const std::size_t at = search_.finders_[pair].find(text_.substr(0, to), begin);
      place = {.from = begin, .known_to = to, .at = at};
    }
    // The first place at or after the piece's start: where the name first
    // occurs in the piece, if it ends there; every later one ends later.
    if (place.at != std::string_view::npos && place.at <= end && name.size() <= end - place.at) {
      return HostnameHit{.pair = pair, .offset = place.at - begin};
    }
    // No name of this pair lies wholly before the end of its first place,
    // or before what is known.
    quiet_to = std::min(quiet_to, place.at == std::string_view::npos
                                      ? place.known_to
                                      : place.at + name.size() - 1);
  }
  quiet_from_ = begin;
  quiet_to_ = quiet_to;
  return std::nullopt;
}

}  // namespace qf
