// One search of a text for all internal host names of hostname_map at
// once, so a header costs one pass however many pairs are configured: an
// Aho–Corasick automaton over the names, entered only where the last byte
// of a window as long as the shortest name allows a name to begin (the
// skip of Horspool's search, for a set of names). Every byte is read by the
// automaton at most once, so a search takes time linear in the text, and
// far less where the names share few bytes with it. When only a few pairs
// are looked for, each name is looked for on its own instead, which the
// C library does faster than any automaton. Built once from the pairs and
// read-only afterwards: safe to share between threads for reading.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/settings/rewrite_settings.h"

namespace qf {

// Where the lowest-numbered pair that occurs in a text first occurs.
struct HostnameHit {
  std::size_t pair = 0;    // position of the pair in hostname_map
  std::size_t offset = 0;  // where its first occurrence starts
};

// Names longer than this are looked for with a search whose time is linear
// in the text and the name together; shorter ones byte by byte, which is
// faster for them and costs at most this many compares a place.
inline constexpr std::size_t kLongHostName = 32;

// Looks for one host name in texts: find() returns where the name first
// occurs in `text` at or after `from`, or npos. Letter case counts. Takes
// time linear in the text and the name, whatever both hold. A text is
// searched by the byte of the name that header text holds least often,
// chosen once, when the finder is made, so that the C library's search
// stops less often at places that hold no name.
class HostNameFinder {
 public:
  // `name` must outlive it.
  // REQUIRES: `name` is not empty.
  explicit HostNameFinder(std::string_view name);

  std::size_t find(std::string_view text, std::size_t from = 0) const;

  // Replaces every occurrence of the name in `text` by `to`, from left to
  // right, never two that overlap and never in a `to` it put in; the first
  // is at `first`. Adds where each one started to `offsets` when it is
  // given. Nullopt as soon as the text built is longer than `max_size`.
  // The second occurrence is looked for as find() looks. A text that holds
  // the name twice tends to hold it, and names like it, again and again,
  // so the rest is tested many places at a time for two of the name's
  // bytes rather than stopping at each place that holds one of them.
  // REQUIRES: the name occurs in `text` at `first`.
  std::optional<std::string> replace_all(std::string_view text, std::size_t first,
                                         std::string_view to, std::size_t max_size,
                                         std::vector<std::size_t>* offsets) const;

 private:
  // The replacing itself, into `out` (TextOut): false as soon as the text
  // built is longer than `max_size`.
  template <typename Out>
  bool replace_into(std::string_view text, std::size_t first, std::string_view to,
                    std::size_t max_size, std::vector<std::size_t>* offsets, Out& out) const;

  std::string_view name_;
  std::size_t seldom_at_ = 0;  // the name's byte that header text holds least often
};

class HostnameSearch {
 public:
  // Builds the search over the `from` names of `pairs`, which must outlive
  // it. Equal names are fine: each pair keeps its own position.
  // REQUIRES: every `from` is non-empty, and all of them together are
  // shorter than 4 GiB.
  explicit HostnameSearch(std::span<const HostnamePair> pairs);

  // Returns the pair of lowest position above `after` (any pair when
  // `after` is empty) whose `from` occurs in `text`, with the offset of its
  // first occurrence; nothing when none occurs. Letter case counts.
  std::optional<HostnameHit> first_pair(std::string_view text,
                                        std::optional<std::size_t> after) const;

  // The pairs it was built over.
  std::span<const HostnamePair> pairs() const { return pairs_; }
  // The finder of the `from` name of pair `pair`.
  const HostNameFinder& finder(std::size_t pair) const { return finders_[pair]; }

 private:
  friend class HostnameLookahead;

  using Node = std::uint32_t;
  static constexpr Node kRoot = 0;
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Returns the state after reading `byte` in `state`.
  Node step(Node state, unsigned char byte) const;

  // Up to this many pairs are looked for name by name. Measured with the
  // rules' benchmarks: one library search of a short header costs about
  // what the automaton's pass does, so a few of them cost less.
  static constexpr std::size_t kFewPairs = 4;

  std::span<const HostnamePair> pairs_;
  std::vector<HostNameFinder> finders_;  // one for each pair's name, in order
  // Nodes are numbered breadth first, so the children of a node are the
  // edges child_begin_[n] .. child_begin_[n + 1], sorted by their byte.
  std::vector<std::uint32_t> child_begin_;
  std::vector<unsigned char> edge_byte_;
  std::vector<Node> edge_target_;
  std::vector<Node> root_next_;  // all 256 moves from the root, for speed
  std::vector<Node> fail_;       // the longest proper suffix that is a node
  // The pairs whose `from` ends at a node: pair_begin_[n] .. pair_begin_[n + 1]
  // of pairs_at_, in ascending order.
  std::vector<std::uint32_t> pair_begin_;
  std::vector<std::uint32_t> pairs_at_;
  std::vector<Node> output_link_;   // the nearest suffix node with pairs, or kNone
  std::vector<std::uint32_t> min_pair_;  // lowest pair ending at the node or a suffix of it
  // The skip: a window of `window_` bytes (the shortest name, at most 255)
  // that ends in a byte b can hold the start of a name only when
  // window_ends_name_start_[b]; else the next window that can starts
  // skip_[b] bytes further on.
  std::size_t window_ = 1;
  std::vector<std::uint8_t> skip_;
  std::vector<bool> window_ends_name_start_;
};

// Where the names of a search's pairs lie in one text (a header block)
// whose pieces (its headers) are searched in order, from its start to its
// end. Each name is looked for from the start of the piece searched to a
// little beyond its end, and looked for again only once a later piece
// reaches past what is known, so a run of headers that holds no name costs
// one search of the run per name rather than one of each header. Where the
// search looks for many pairs at once (its automaton), or for a piece of
// other memory, it searches the piece itself.
class HostnameLookahead {
 public:
  // How far beyond the piece searched a name is looked for: far enough
  // for a run of ordinary headers, near enough that a text searched again
  // later (after a rule changed the piece) was not read far ahead for
  // nothing.
  static constexpr std::size_t kAhead = 8 * 1024;

  // `search` and `text` must outlive it, and no byte of the text at or
  // after the start of a piece still to be asked about may change (the
  // bytes of pieces done with may). `ahead`: how far beyond each piece to
  // look.
  HostnameLookahead(const HostnameSearch& search, std::string_view text,
                    std::size_t ahead = kAhead);

  // What search().first_pair(piece, std::nullopt) returns, for `piece`, a
  // view into the text. Pieces are meant to come in order: one that starts
  // before the piece searched before it costs new searches, never a
  // wrong answer.
  std::optional<HostnameHit> first_pair(std::string_view piece) {
    // Most headers lie in a stretch that the last search found empty.
    const auto piece_at = reinterpret_cast<std::uintptr_t>(piece.data());
    const auto quiet_at = reinterpret_cast<std::uintptr_t>(text_.data()) + quiet_from_;
    const std::size_t quiet_size = quiet_to_ - quiet_from_;
    if (piece_at >= quiet_at && piece.size() <= quiet_size &&
        piece_at - quiet_at <= quiet_size - piece.size()) {
      return std::nullopt;
    }
    // A piece of the text asked about again (a header's record after a
    // look at its bytes) gets the answer it got.
    if (piece_at == reinterpret_cast<std::uintptr_t>(text_.data()) + last_begin_ &&
        piece.size() == last_end_ - last_begin_) {
      return last_hit_;
    }
    return first_pair_outside_quiet(piece);
  }

  const HostnameSearch& search() const { return search_; }

 private:
  std::optional<HostnameHit> first_pair_outside_quiet(std::string_view piece);
  // The same for a piece of the text at [begin, end).
  std::optional<HostnameHit> first_pair_in_text(std::size_t begin, std::size_t end);

  // What is known of one name: from `from` up to `known_to`, it first
  // starts at `at` (npos: not before `known_to`).
  struct Place {
    std::size_t from = 0;
    std::size_t known_to = 0;
    std::size_t at = std::string_view::npos;
  };

  const HostnameSearch& search_;
  const std::string_view text_;
  const std::size_t ahead_;
  // No name lies wholly in text_[quiet_from_, quiet_to_), which lies in
  // the text.
  std::size_t quiet_from_ = 0;
  std::size_t quiet_to_ = 0;
  std::array<Place, HostnameSearch::kFewPairs> places_{};
  // The last piece of the text answered outside a quiet stretch, and its
  // answer.
  std::size_t last_begin_ = 0;
  std::size_t last_end_ = 0;
  std::optional<HostnameHit> last_hit_;
};

}  // namespace qf
