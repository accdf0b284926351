#include "src/rewrite/hostname_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qf {
namespace {

// What first_pair must find, looked for the plain way: each pair after
// `after` in turn, the first that occurs anywhere, at its first place.
std::optional<HostnameHit> first_pair_plainly(const std::vector<HostnamePair>& pairs,
                                              std::string_view text,
                                              std::optional<std::size_t> after) {
  for (std::size_t pair = after ? *after + 1 : 0; pair < pairs.size(); ++pair) {
    const std::size_t offset = text.find(pairs[pair].from);
    if (offset != std::string_view::npos) return HostnameHit{.pair = pair, .offset = offset};
  }
  return std::nullopt;
}

std::vector<HostnamePair> pairs_of(const std::vector<std::string>& names) {
  std::vector<HostnamePair> pairs;
  for (const std::string& name : names) pairs.push_back({name, "public"});
  return pairs;
}

// A few pairs are looked for one by one, more through the automaton: each
// case runs both ways, the second with names after its own that occur
// nowhere, so that the answer stays the same.
std::vector<std::vector<HostnamePair>> both_ways(const std::vector<std::string>& names) {
  std::vector<std::string> padded = names;
  for (const char* filler : {"\x01\x02", "zz\x03", "\x04", "q\x05q", "\x06\x06\x06"}) {
    padded.push_back(filler);
  }
  return {pairs_of(names), pairs_of(padded)};
}

// A text of `min` to `max` bytes of a small alphabet, so that names made
// of it overlap and repeat.
std::string small_text(std::mt19937& random, std::size_t min, std::size_t max) {
  std::string text(std::uniform_int_distribution<std::size_t>(min, max)(random), ' ');
  for (char& c : text) c = "abc."[std::uniform_int_distribution<int>(0, 3)(random)];
  return text;
}

std::string describe(const std::optional<HostnameHit>& hit) {
  if (!hit) return "none";
  return "pair " + std::to_string(hit->pair) + " at " + std::to_string(hit->offset);
}

TEST(HostnameSearch, FindsTheLowestPairThatOccursAtItsFirstPlace) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::string text;
    std::optional<std::size_t> after;
    std::optional<HostnameHit> hit;
  };
  const Case kCases[] = {
      // The lowest pair wins wherever it stands, and is found at its first place.
      {"a lower pair later in the text", {"x.corp", "y.corp"}, "y.corp x.corp x.corp", {},
       HostnameHit{0, 7}},
      {"only a higher pair occurs", {"x.corp", "y.corp"}, "to y.corp", {}, HostnameHit{1, 3}},
      {"none occurs", {"x.corp", "y.corp"}, "to z.corp", {}, std::nullopt},
      {"after: lower pairs no longer count", {"x.corp", "y.corp"}, "x.corp y.corp", 0,
       HostnameHit{1, 7}},
      {"after the last pair", {"x.corp", "y.corp"}, "x.corp y.corp", 1, std::nullopt},
      {"equal names: the first of them, then the next", {"mx", "mx"}, "a mx", {},
       HostnameHit{0, 2}},
      {"equal names after the first", {"mx", "mx"}, "a mx", 0, HostnameHit{1, 2}},
      // Names that overlap in the text or hold one another.
      {"overlapping occurrences", {"bcd", "abc"}, "abcd", {}, HostnameHit{0, 1}},
      {"a name inside a longer one, the longer first",
       {"mx1.corp.internal", "corp.internal"}, "by mx1.corp.internal", {}, HostnameHit{0, 3}},
      {"a name inside a longer one, the shorter first",
       {"corp.internal", "mx1.corp.internal"}, "by mx1.corp.internal", {}, HostnameHit{0, 7}},
      {"the longer one after the shorter", {"corp.internal", "mx1.corp.internal"},
       "by mx1.corp.internal", 0, HostnameHit{1, 3}},
      {"a run of one letter", {"aaa"}, "aaaaa", {}, HostnameHit{0, 0}},
      {"a name that almost occurs, then does", {"abcabd"}, "abcabcabd", {}, HostnameHit{0, 3}},
      // Letter case counts.
      {"upper case text", {"mx1.corp"}, "MX1.CORP", {}, std::nullopt},
      {"upper case name", {"MX1.corp"}, "mx1.corp MX1.corp", {}, HostnameHit{0, 9}},
      // Texts at their edges.
      {"empty text", {"mx"}, "", {}, std::nullopt},
      {"a name as the whole text", {"mx1.corp"}, "mx1.corp", {}, HostnameHit{0, 0}},
      {"a name at the very end", {"mx1.corp"}, "Received: by mx1.corp", {}, HostnameHit{0, 13}},
      {"a name cut by the end", {"mx1.corp"}, "Received: by mx1.cor", {}, std::nullopt},
      {"a name longer than the text", {"mx1.corp.internal"}, "mx1", {}, std::nullopt},
      {"one-byte names", {"x", "y"}, "aay", {}, HostnameHit{1, 2}},
      // Bytes beyond ASCII are compared as bytes.
      {"a non-ASCII name", {"b\xC3\xBC" "cher.intern"}, "To: b\xC3\xBC" "cher.intern", {},
       HostnameHit{0, 4}},
      {"the same letters composed otherwise", {"b\xC3\xBC" "cher"}, "bu\xCC\x88" "cher", {},
       std::nullopt},
      {"a non-ASCII name at the very start", {"\xC3\xA9t\xC3\xA9"}, "\xC3\xA9t\xC3\xA9 x", {},
       HostnameHit{0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    for (const std::vector<HostnamePair>& pairs : both_ways(c.names)) {
      SCOPED_TRACE(pairs.size());
      const HostnameSearch search(pairs);
      EXPECT_EQ(describe(search.first_pair(c.text, c.after)), describe(c.hit));
    }
  }
}

TEST(HostnameSearch, NoPairsFindNothing) {
  const std::vector<HostnamePair> none;
  const HostnameSearch search(none);
  EXPECT_EQ(search.first_pair("anything", std::nullopt), std::nullopt);
  EXPECT_EQ(search.first_pair("", std::nullopt), std::nullopt);
}

// Names and texts of a small alphabet meet in every way the table cannot
// list: against the plain search, for every `after`, in both modes.
TEST(HostnameSearch, AgreesWithThePlainSearchOnRandomNamesAndTexts) {
  std::mt19937 random(20);
  auto some_text = [&](std::size_t min, std::size_t max) { return small_text(random, min, max); };
  for (int round = 0; round < 2000; ++round) {
    std::vector<HostnamePair> pairs;
    const std::size_t pair_count = std::uniform_int_distribution<std::size_t>(1, 12)(random);
    for (std::size_t i = 0; i < pair_count; ++i) pairs.push_back({some_text(1, 5), "p"});
    const std::string text = some_text(0, 40);
    const HostnameSearch search(pairs);
    for (std::size_t after = 0; after <= pairs.size(); ++after) {
      const std::optional<std::size_t> from =
          after == 0 ? std::nullopt : std::optional<std::size_t>(after - 1);
      ASSERT_EQ(describe(search.first_pair(text, from)),
                describe(first_pair_plainly(pairs, text, from)))
          << "text " << text << ", after " << (from ? std::to_string(*from) : "none");
    }
  }
}

// Names on both sides of kLongHostName, which take different searches,
// from every starting place of texts where they almost occur again and
// again, long enough for many places to be tested at once: the same
// answers as the plain search, and the same new text as a plain replace.
TEST(FindHostName, AgreesWithThePlainSearchForShortAndLongNames) {
  std::mt19937 random(24);
  for (const std::size_t length : {std::size_t{1}, std::size_t{5}, std::size_t{12},
                                   kLongHostName, kLongHostName + 1, 3 * kLongHostName}) {
    SCOPED_TRACE(length);
    for (int round = 0; round < 300; ++round) {
      // Mostly 'a', so that nearly every place starts a near miss; 'q' and
      // 'z' are the seldom bytes a text is searched by.
      auto letter = [&] {
        const int pick = std::uniform_int_distribution<int>(0, 15)(random);
        return pick > 1 ? 'a' : pick == 1 ? 'q' : 'z';
      };
      std::string name(length, ' ');
      for (char& c : name) c = letter();
      std::uniform_int_distribution<std::size_t> size(0, 4 * length + 100);
      std::string text(size(random), ' ');
      for (char& c : text) c = letter();
      // Now and then the name itself, somewhere or right at the end.
      if (round % 3 == 0 && text.size() >= name.size()) {
        const std::size_t room = text.size() - name.size();
        text.replace(round % 6 == 0 ? room : std::uniform_int_distribution<std::size_t>(0, room)(random),
                     name.size(), name);
      }
      for (std::size_t from = 0; from <= text.size() + 1; ++from) {
        const std::size_t plain = from > text.size() ? std::string_view::npos
                                                     : std::string_view(text).find(name, from);
        const HostNameFinder finder(name);
        ASSERT_EQ(finder.find(text, from), plain)
            << "name " << name << ", text " << text << ", from " << from;
      }
      // Each occurrence replaced, left to right and never overlapping, by
      // a longer text that holds the name, which must not be searched, by
      // one as long and by a shorter one, which are written in place.
      const std::size_t first = text.find(name);
      if (first == std::string::npos) continue;
      for (const std::string& to : {"<" + name + ">", std::string(name.rbegin(), name.rend()),
                                    name.substr(0, (name.size() + 1) / 2)}) {
        std::string expected;
        std::vector<std::size_t> expected_offsets;
        std::size_t copied = 0;
        for (std::size_t at = first; at != std::string::npos; at = text.find(name, copied)) {
          expected_offsets.push_back(at);
          expected += text.substr(copied, at - copied) + to;
          copied = at + name.size();
        }
        expected += text.substr(copied);
        std::vector<std::size_t> offsets;
        const HostNameFinder finder(name);
        EXPECT_EQ(finder.replace_all(text, first, to, SIZE_MAX, &offsets), expected)
            << "name " << name << ", to " << to << ", text " << text;
        EXPECT_EQ(offsets, expected_offsets) << "name " << name << ", text " << text;
        // A bound one byte short of the new text stops it; one just as
        // long does not.
        EXPECT_EQ(finder.replace_all(text, first, to, expected.size() - 1, nullptr),
                  std::nullopt);
        EXPECT_EQ(finder.replace_all(text, first, to, expected.size(), nullptr), expected);
      }
    }
  }
}

// A text cut at random into pieces, searched in order (sometimes a piece
// again, sometimes with gaps, now and then one that starts earlier), and a
// piece of other memory: each answer is that of the search of the piece
// alone. Names are short and made of the text's few letters, so they
// overlap, repeat and cross the cuts; the padded pairs take the automaton.
// How far it looks beyond a piece varies from nothing to the whole text.
TEST(HostnameLookahead, FindsInEachPieceWhatASearchOfThePieceFinds) {
  std::mt19937 random(26);
  auto some_text = [&](std::size_t min, std::size_t max) { return small_text(random, min, max); };
  auto below = [&](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> names;
    const std::size_t name_count = 1 + below(4);
    for (std::size_t i = 0; i < name_count; ++i) names.push_back(some_text(1, 4));
    const std::string text = some_text(0, 60);
    for (const std::vector<HostnamePair>& pairs : both_ways(names)) {
      const HostnameSearch search(pairs);
      HostnameLookahead lookahead(search, text, below(3) == 0 ? HostnameLookahead::kAhead : below(8));
      std::size_t begin = 0;
      while (begin <= text.size()) {
        const std::size_t size = below(text.size() - begin + 1);
        const std::string_view piece = std::string_view(text).substr(begin, size);
        const std::string plain = describe(first_pair_plainly(pairs, piece, std::nullopt));
        for (int ask = below(3) == 0 ? 2 : 1; ask > 0; --ask) {  // now and then twice running
          ASSERT_EQ(describe(lookahead.first_pair(piece)), plain)
              << "text " << text << ", piece at " << begin << " of " << size << ", "
              << pairs.size() << " pairs";
        }
        const std::size_t step = below(4);
        if (step == 0 && begin > 0 && below(8) == 0) {
          begin -= 1 + below(begin);  // now and then back
        } else {
          begin += step == 0 ? std::max<std::size_t>(size, 1) : step;
        }
      }
      // Other memory, asked about again once its bytes have changed.
      std::string elsewhere = text;
      ASSERT_EQ(describe(lookahead.first_pair(elsewhere)),
                describe(first_pair_plainly(pairs, elsewhere, std::nullopt)));
      std::reverse(elsewhere.begin(), elsewhere.end());
      ASSERT_EQ(describe(lookahead.first_pair(elsewhere)),
                describe(first_pair_plainly(pairs, elsewhere, std::nullopt)));
    }
  }
}

}  // namespace
}  // namespace qf
