/*
 * Checks the header rewrite rules from the outside in: first replacement expansion and the regex
 * replace-all loop, then the host-name rule on a single header, then complete header blocks
 * through apply_rewrite_rules. Most tests are tables of input and expected result, run in a loop
 * under a trace that names the failing row. The block tables share check_rules, which compares the
 * records, the count of changes and the log text of the events. The host-name rule is also run on
 * random input against pair_by_pair, a plain implementation that has to report the same matches as
 * well as the same text.
 */
#include "src/rewrite/rewrite_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/rewrite/header_block.h"
#include "src/rewrite/match_patterns.h"
#include "src/rewrite/message_log.h"
#include "src/rewrite/rewrite_rules_internal.h"

namespace qf {
namespace {

// Ends the process when a pattern does not compile, after recording the error as a test failure:
// there is no pattern to return then, and gtest's ASSERT macros cannot be used in a function that
// returns a value.
MatchPattern compiled(std::string_view text) {
  auto pattern = MatchPattern::compile(text);
  EXPECT_TRUE(pattern.has_value()) << text << ": " << (pattern ? "" : pattern.error().message);
  if (!pattern) std::abort();
  return std::move(*pattern);
}

// --- Replacement expansion and the two replace loops ---

TEST(ExpandReplacement, GroupReferences) {
  // Group 1 and 2 take part, group 3 ("opt") does not.
  const MatchPattern pattern = compiled("(?P<word>[a-z]+)-(\\d+)(?P<opt>x)?");
  // `expanded` is what the match alone turns into; the loop below adds the brackets that stand
  // around it in the text.
  struct Case {
    const char* replacement;
    const char* expanded;
  };
  // In "$$$1" the first two dollars make one "$" and "$1" then gives "abc". "$1x" asks for a group
  // called "1x", not for group 1 followed by an x, so it gives nothing. In "${1$2" the brace is
  // not closed: its "$" stays, "{1" is copied as text, and "$2" is still expanded, which makes
  // "${142".
  const Case kCases[] = {
      {"plain", "plain"},
      {"", ""},
      // Escaped dollar.
      {"$$", "$"},
      {"$$1", "$1"},
      {"$$$1", "$abc"},
      // By number, by name, braced.
      {"$0", "abc-42"},
      {"$1/$2", "abc/42"},
      {"$word", "abc"},
      {"${word}s", "abcs"},
      {"${2}${1}", "42abc"},
      {"${01}", "abc"},
      // The longest run of name characters is the reference.
      {"$1x", ""},
      {"$word_", ""},
      {"$2.", "42."},
      // Groups that do not exist or did not take part insert nothing.
      {"<$opt>", "<>"},
      {"<$3>", "<>"},
      {"<$4>", "<>"},
      {"<$99999999999999999999999999>", "<>"},
      {"<${99999999999999999999999999}>", "<>"},
      {"<$nosuch>", "<>"},
      {"<${nosuch}>", "<>"},
      {"<${}>", "<>"},
      {"<${ 1 }>", "<>"},
      // No valid reference: the "$" stays.
      {"$", "$"},
      {"a$", "a$"},
      {"$-1", "$-1"},
      {"$ 1", "$ 1"},
      {"$\xC3\xA9", "$\xC3\xA9"},
      {"${1", "${1"},
      {"${1$2", "${142"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.replacement);
    // The pattern matches "abc-42" and leaves the brackets outside, so each row also checks that
    // the text before and after a match is copied unchanged.
    EXPECT_EQ(replace_all_matches("[abc-42]", pattern, c.replacement).value(),
              std::string("[") + c.expanded + "]");
  }
}

TEST(ExpandReplacement, AppendsToWhatIsThere) {
  const MatchPattern pattern = compiled("(a)(b)?");
  // Indexed by group number: entry 0 is the whole match, and the default view at 2 stands for
  // (b)?, which took no part.
  const std::string_view groups[] = {"a", "a", std::string_view()};
  std::string out = "keep:";
  // "$1" appends "a", "[$2]" appends "[]" and "$$" appends "$", all behind the "keep:" already in
  // `out`.
  expand_replacement("$1[$2]$$", pattern, groups, out);
  EXPECT_EQ(out, "keep:a[]$");
}

TEST(ReplaceAllMatches, LeftToRightWithoutOverlapOrRescan) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* replacement;
    const char* result;
  };
  // "a*" on "baaac" shows the rule for empty matches. The empty match at 0 inserts "-" and b is
  // copied; "aaa" becomes "-"; the empty match at 4, where "aaa" ended, is not taken, so c is
  // copied; the one at the end inserts the last "-". That gives "-b-c-". For "^" on "ab", the
  // search that goes on from 1 still sees the a before it, so "^" does not match a second time.
  const Case kCases[] = {
      {"a", "banana", "o", "bonono"},
      {"aa", "aaa", "b", "ba"},
      {"a", "aaa", "aa", "aaaaaa"},    // inserted text is not searched
      {"a|ab", "abab", "X", "XbXb"},   // leftmost-first, not longest
      {"b", "abc", "", "ac"},
      {"z", "abc", "$0", "abc"},       // no match: text unchanged
      {"(a)(b)?", "a ab", "[$2$1]", "[a] [ba]"},
      {"", "", "-", "-"},
      // Empty matches: insert, then step over one whole character; none
      // right where a non-empty match ended.
      {"", "abc", "-", "-a-b-c-"},
      {"x*", "abxd", "-", "-a-b-d-"},
      {"a*", "baaac", "-", "-b-c-"},
      {"x*", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "-",
       "-\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80-"},
      // Assertions see the text before the search start.
      {"^", "ab", "-", "-ab"},
      {"$", "ab", "-", "ab-"},
      {"\\b", "ab cd", "|", "|ab| |cd|"},
      // An empty match between two bytes of one character is not taken.
      {"\\B", "a\xC3\xA9", "-", "a\xC3\xA9-"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
    const MatchPattern pattern = compiled(c.pattern);
    EXPECT_EQ(replace_all_matches(c.text, pattern, c.replacement).value(), c.result);
  }
}

// A view without data is an empty text like any other.
TEST(ReplaceAllMatches, TextWithoutData) {
  // A default string_view has a null data pointer, which the "" row of the table above does not
  // cover. "x*" still matches the empty text once, with "$0" empty, while "x" finds nothing to
  // replace.
  EXPECT_EQ(replace_all_matches(std::string_view(), compiled("x*"), "[$0]").value(), "[]");
  EXPECT_EQ(replace_all_matches(std::string_view(), compiled("x"), "-").value(), "");
}

// 200000 matches in 800000 bytes: a loop that copied or rescanned the whole text for each match
// would show here as a very slow test.
TEST(ReplaceAllMatches, ManyMatchesInALongText) {
  std::string text;
  std::string expected;
  for (int i = 0; i < 200000; ++i) {
    text += "a-b ";
    expected += "b-a ";
  }
  const MatchPattern pattern = compiled("(a)-(b)");
  EXPECT_EQ(replace_all_matches(text, pattern, "$2-$1").value(), expected);
}

// The host-name rule on one header "X: {text}" with one pair.
TEST(HostNameReplacement, ReplacesEachOccurrenceOnce) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* result;
  };
  // The names are plain text, not patterns. In "abababc" the try at 0 fails on its fifth byte and
  // the match is found at 2, inside the part already compared, so a search that skipped past the
  // whole near miss would lose it.
  const Case kCases[] = {
      {"mail and mail", "mail", "mail.public", "mail.public and mail.public"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "x", "y", "abc"},
      {"abc", "abc", "", ""},
      {"xay", "a", "", "xy"},
      {"mx1mx1", "mx1", "mx1", "mx1mx1"},
      {"MX1 mx1", "mx1", "h", "MX1 h"},  // case-sensitive
      // The search skips ahead; near misses and the text's end must not fool it.
      {"abababc ababc", "ababc", "X", "abX X"},
      {"ab", "abc", "z", "ab"},
      {"relay.corp.internal.corp.internal", "corp.internal", "x", "relay.x.x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + ": " + c.from + " -> " + c.to);
    const RewriteSettings settings{.hostname_map = {{c.from, c.to}}};
    // The rule searches the name too, but the capital X is not touched by the row that replaces
    // "x", since case counts.
    const std::string block = "X: " + std::string(c.text);
    std::vector<HeaderRecord> records = parse_header_block(block);
    ASSERT_EQ(records.size(), 1u);
    const auto patterns = compile_match_patterns();
    ASSERT_TRUE(patterns.has_value());
    ASSERT_TRUE(apply_rewrite_rules(records, settings, patterns->view()).has_value());
    // A record that no pair matched has no replacement, so its raw text is the result.
    EXPECT_EQ(records[0].replacement.value_or(std::string(records[0].raw)), "X: " + std::string(c.result));
  }
}

// --- The rules ---

struct RuleCase {
  const char* label;
  RewriteSettings settings;
  std::string block;
  // Per record: "-" removed, "=" left as it was, else the replacement.
  std::vector<std::string> outcome;
  // Counts changed headers, not events: a header changed by two rules gives two log lines and
  // counts once.
  std::size_t count;
  std::vector<std::string> log;  // the DEBUG messages of the events, in order
};

// A failed ASSERT returns from this function only, so the calling loop goes on to the next case.
void check_rules(const RuleCase& c) {
  SCOPED_TRACE(c.label);
  const auto patterns = compile_match_patterns();
  ASSERT_TRUE(patterns.has_value()) << patterns.error().message;
  std::vector<HeaderRecord> records = parse_header_block(c.block);
  // Kept to show that the rules leave `name` and `raw` as they were parsed.
  const std::vector<HeaderRecord> before = records;
  const auto applied = apply_rewrite_rules(records, c.settings, patterns->view());
  ASSERT_TRUE(applied.has_value());
  const RuleResult& result = *applied;
  EXPECT_EQ(result.modification_count, c.count);

  std::vector<std::string> outcome;
  // Index i means the same header in both lists, because a removed record is flagged and stays in
  // its place.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const HeaderRecord& record = records[i];
    // The rules set only `removed` or `replacement`, never both.
    EXPECT_EQ(record.name, before[i].name);
    EXPECT_EQ(record.raw, before[i].raw);
    EXPECT_FALSE(record.removed && record.replacement);
    // "=" means that no replacement was set. A replacement equal to the raw text shows up as that
    // text, as in the case where from and to are equal.
    outcome.push_back(record.removed ? "-" : record.replacement.value_or("="));
  }
  EXPECT_EQ(outcome, c.outcome);

  std::vector<std::string> logged;
  for (const RuleEvent& event : result.events) {
    // Each event names the header it changed, which carries the change.
    ASSERT_LT(event.record, records.size());
    const HeaderRecord& record = records[event.record];
    EXPECT_EQ(event.header_name, record.name);
    EXPECT_EQ(event.removes(), record.removed);
    EXPECT_TRUE(record.removed || record.replacement);
    // Needs the settings that the rules ran with, since an event names its host-name pair by
    // position in their list.
    logged.push_back(log_text::rule_event(event, c.settings).text);
  }
  EXPECT_EQ(logged, c.log);
}

// Holds both a product token and a host name, so one header can be hit by one rule or by two,
// depending on the settings.
const char kServerReceived[] =
    "Received: from a by mx1.corp.internal (Tessmark PRO v24.5.2) with ESMTPSA id 1234";

TEST(ApplyRewriteRules, PatternRules) {
  // In the first case the empty line is a record too, hence seven outcomes for six headers. The
  // brand and prefix cases show that the settings are expanded like any replacement while the log
  // prints them unexpanded. With the prefix "x$0" the match is "<vexio-", so the result is "<x",
  // then "<vexio-", then the rest, "1@h>".
  const RuleCase kCases[] = {
      {"nothing applies",
       {},
       "Subject: hi\r\nReceived: by mx (Postfix)\r\nMessage-ID: <abc@x>\r\n"
       "X-Mailer: Thunderbird\r\n\r\nX-Received: by b (Tessmark)\r\nIn-Reply-To: <vexio-1@x>",
       {"=", "=", "=", "=", "=", "=", "="},
       0,
       {}},
      {"received product token",
       {},
       kServerReceived,
       {"Received: from a by mx1.corp.internal (SMTP) with ESMTPSA id 1234"},
       1,
       {"  REWRITE Received: TSM product -> (SMTP)"}},
      {"every token of a folded received",
       {.brand_name = "Acme"},
       "RECEIVED : from a (Tessmark)\r\n\tby b (tessmark PRO) id 1",
       {"RECEIVED : from a (Acme)\r\n\tby b (Acme) id 1"},
       1,
       {"  REWRITE Received: TSM product -> (Acme)"}},
      {"message-id prefix, every match",
       {},
       "Message-ID: <vexio-5f2a@mx1> <vexio-2@b>",
       {"Message-ID: <msg-5f2a@mx1> <msg-2@b>"},
       1,
       {"  REWRITE Message-ID: vexio- -> msg-"}},
      {"naming x-mailer removed, host names not tried",
       {.hostname_map = {{"mx1", "mx.example"}}},
       "x-mailer: tessmark on mx1\r\nX-Mailer: Tessmark Mail Server v24.5.2",
       {"-", "-"},
       2,
       {"  STRIP: X-Mailer (Tessmark)", "  STRIP: X-Mailer (Tessmark)"}},
      {"folded x-mailer replaced by one line",
       {.xmailer_replacement = "Acme Mailer"},
       "X-MAILER: Tessmark\r\n Mail Server v24.5.2",
       {"X-Mailer: Acme Mailer"},
       1,
       {"  REWRITE X-Mailer -> Acme Mailer"}},
      {"x-mailer replacement then host names",
       {.xmailer_replacement = "Mailer on mx1", .hostname_map = {{"mx1", "mx.example"}}},
       "X-Mailer: Tessmark",
       {"X-Mailer: Mailer on mx.example"},
       1,
       {"  REWRITE X-Mailer -> Mailer on mx1", "  HOSTNAME: mx1 -> mx.example in x-mailer"}},
      {"other x-mailer left to the host names",
       {.hostname_map = {{"mx1", "mx.example"}}},
       "X-Mailer: Thunderbird on mx1",
       {"X-Mailer: Thunderbird on mx.example"},
       1,
       {"  HOSTNAME: mx1 -> mx.example in x-mailer"}},
      {"brand with an escaped dollar",
       {.brand_name = "A$$B"},
       "Received: by b (Tessmark)",
       {"Received: by b (A$B)"},
       1,
       {"  REWRITE Received: TSM product -> (A$$B)"}},
      {"brand naming no group",
       {.brand_name = "A$nosuch B"},
       "Received: by b (Tessmark)",
       {"Received: by b (A B)"},
       1,
       {"  REWRITE Received: TSM product -> (A$nosuch B)"}},
      {"prefix expanded against the match",
       {.messageid_prefix = "x$0"},
       "Message-ID: <vexio-1@h>",
       {"Message-ID: <x<vexio-1@h>"},
       1,
       {"  REWRITE Message-ID: vexio- -> x$0"}},
  };
  for (const RuleCase& c : kCases) check_rules(c);
}

TEST(ApplyRewriteRules, StripRule) {
  // The log text tells which rule removed a header: the strip rule writes the bare name in lower
  // case, the X-Mailer rule adds the product. "Token" falls to the entry "to", since an entry
  // matches any name that starts with it, and "subjects" is too long to match "Subject".
  const RuleCase kCases[] = {
      {"x- takes any x-mailer with the strip message",
       {.strip_headers = {"x-"}},
       "X-Mailer: Tessmark\r\nX-Spam: yes\r\nSubject: s",
       {"-", "-", "="},
       2,
       {"  STRIP: x-mailer", "  STRIP: x-spam"}},
      {"received stripped before its rule",
       {.strip_headers = {"received"}},
       "Received: by b (Tessmark)\r\n Received: folded",
       {"-"},
       1,
       {"  STRIP: received"}},
      {"a prefix, not longer than the name; first entry decides",
       {.strip_headers = {"subjects", "to", "t"}},
       "Subject: s\r\nTo: a\r\nToken: t",
       {"=", "-", "-"},
       2,
       {"  STRIP: to", "  STRIP: token"}},
      {"strip wins over host names",
       {.strip_headers = {"to"}, .hostname_map = {{"mx1", "mx"}}},
       "To: a@mx1\r\nCc: b@mx1",
       {"-", "Cc: b@mx"},
       2,
       {"  STRIP: to", "  HOSTNAME: mx1 -> mx in cc"}},
  };
  for (const RuleCase& c : kCases) check_rules(c);
}

TEST(ApplyRewriteRules, HostNameRule) {
  // The order of the pairs matters: mx1 becomes mx2 and then mx3, but with the two pairs swapped
  // it would stop at mx2. In the last case the change reaches into the name, giving "Topicect",
  // while the log still says "subject" because the event carries the name as parsed.
  const RuleCase kCases[] = {
      {"received with token and host name counts once",
       {.hostname_map = {{"mx1.corp.internal", "mx.example.com"}}},
       kServerReceived,
       {"Received: from a by mx.example.com (SMTP) with ESMTPSA id 1234"},
       1,
       {"  REWRITE Received: TSM product -> (SMTP)",
        "  HOSTNAME: mx1.corp.internal -> mx.example.com in received"}},
      {"pairs see each other's results",
       {.hostname_map = {{"mx1", "mx2"}, {"mx2", "mx3"}}},
       "To: x@mx1",
       {"To: x@mx3"},
       1,
       {"  HOSTNAME: mx1 -> mx2 in to", "  HOSTNAME: mx2 -> mx3 in to"}},
      {"to holding its from changes each occurrence once",
       {.hostname_map = {{"mail", "mail.public"}}},
       "Received: from mail\r\n\tby mail",
       {"Received: from mail.public\r\n\tby mail.public"},
       1,
       {"  HOSTNAME: mail -> mail.public in received"}},
      {"equal from and to still fires",
       {.hostname_map = {{"mx1", "mx1"}}},
       "To: a@mx1",
       {"To: a@mx1"},
       1,
       {"  HOSTNAME: mx1 -> mx1 in to"}},
      {"case-sensitive, over the name too",
       {.hostname_map = {{"MX1", "x"}, {"Subj", "Topic"}}},
       "To: a@mx1\r\nSubject: s",
       {"=", "Topicect: s"},
       1,
       {"  HOSTNAME: Subj -> Topic in subject"}},
  };
  for (const RuleCase& c : kCases) check_rules(c);
}

// The host-name rule as it was first written, kept as the reference that the
// one search for all pairs must agree with: each pair in turn looks for its
// name in the text the pairs before it left.
struct ReferenceHostnames {
  std::string text;
  std::vector<std::pair<std::size_t, HostnameMatches>> fired;  // pair, where it matched
};

// REQUIRES: no `from` is empty. An empty one would be found at `copied` again and again, and the
// inner loop would not end.
ReferenceHostnames pair_by_pair(std::string text, const std::vector<HostnamePair>& pairs) {
  ReferenceHostnames result;
  for (std::size_t index = 0; index < pairs.size(); ++index) {
    const HostnamePair& pair = pairs[index];
    // The text as this pair finds it; the offsets are byte positions in it, not in the original
    // header or the final text.
    HostnameMatches matches{.text = text, .offsets = {}};
    std::string replaced;
    std::size_t copied = 0;
    // Searches `text` and not `replaced`, so inserted text is not matched by its own pair. For
    // "aa" in "aaa" the match at 0 sets `copied` to 2, the next search finds nothing, and the last
    // a is appended as the tail.
    for (std::size_t at = text.find(pair.from); at != std::string::npos;
         at = text.find(pair.from, copied)) {
      matches.offsets.push_back(at);
      replaced.append(text, copied, at - copied);
      replaced += pair.to;
      copied = at + pair.from.size();
    }
    // A pair without a match leaves the text alone and does not count as fired.
    if (matches.offsets.empty()) continue;
    replaced.append(text, copied);
    text = std::move(replaced);
    result.fired.emplace_back(index, std::move(matches));
  }
  result.text = std::move(text);
  return result;
}

// Random names over a few letters, so that they overlap, nest, repeat,
// differ in case only and make each other by their replacements.
TEST(HostNameReplacement, OneSearchAgreesWithPairByPair) {
  // The last piece is one character of two bytes, so offsets counted in characters would differ
  // from the expected ones.
  const std::vector<std::string> kPieces = {"a", "b", "A", ".", "\xC3\xA9"};
  // A fixed seed, so that a failing round comes up again on the next run.
  std::mt19937 random(20261221);
  auto some_text = [&](std::size_t min_pieces, std::size_t max_pieces) {
    std::string text;
    const std::size_t count =
        std::uniform_int_distribution<std::size_t>(min_pieces, max_pieces)(random);
    for (std::size_t i = 0; i < count; ++i) {
      // The distribution includes both of its bounds, hence size() - 1.
      text += kPieces[std::uniform_int_distribution<std::size_t>(0, kPieces.size() - 1)(random)];
    }
    return text;
  };
  const auto compiled = compile_match_patterns();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  for (int round = 0; round < 20000; ++round) {
    RewriteSettings settings;
    const std::size_t pair_count = std::uniform_int_distribution<std::size_t>(1, 8)(random);
    for (std::size_t i = 0; i < pair_count; ++i) {
      // At least one piece each, as pair_by_pair needs a name that is not empty. Braces evaluate
      // left to right, which keeps the random sequence the same from run to run.
      settings.hostname_map.push_back({some_text(1, 4), some_text(1, 4)});
    }
    // None of the pieces contains X, a colon or a space, so the pairs cannot change the start of
    // the header.
    const std::string block = "X: " + some_text(0, 24);
    SCOPED_TRACE(testing::PrintToString(block));
    std::vector<HeaderRecord> records = parse_header_block(block);
    ASSERT_EQ(records.size(), 1u);
    // Without this detail the events carry no matches, and only the pairs and the final text could
    // be compared.
    const auto applied = apply_rewrite_rules(records, settings, compiled->view(),
                                             RuleDetail::WithHostnameMatches);
    ASSERT_TRUE(applied.has_value());

    const ReferenceHostnames expected = pair_by_pair(block, settings.hostname_map);
    std::vector<std::pair<std::size_t, HostnameMatches>> fired;
    for (const RuleEvent& event : applied->events) {
      // With only host names set and a header called X, no other rule has anything to do;
      // `hostname_pair` is read below on that ground.
      ASSERT_EQ(event.kind, RuleKind::Hostname);
      ASSERT_TRUE(event.hostname_matches.has_value());
      fired.emplace_back(event.hostname_pair, *event.hostname_matches);
    }
    // Compares pair, text and offsets in firing order, and stops the test at the first round that
    // differs.
    ASSERT_EQ(fired, expected.fired);
    EXPECT_EQ(records[0].replacement.value_or(block), expected.text);
  }
}

TEST(HostNameReplacement, MatchesAreKeptOnlyWhenAskedFor) {
  const RewriteSettings settings{.hostname_map = {{"mx1", "mx"}}};
  const auto compiled = compile_match_patterns();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  std::vector<HeaderRecord> records = parse_header_block("To: a@mx1");
  const auto applied = apply_rewrite_rules(records, settings, compiled->view());
  ASSERT_TRUE(applied.has_value());
  ASSERT_EQ(applied->events.size(), 1u);
  // The event itself is still reported; only the text and offsets of its matches are left out.
  EXPECT_EQ(applied->events[0].hostname_matches, std::nullopt);
}

// A search handed in over another list would name pairs by the wrong
// positions; the rules then search with one of their own.
TEST(HostNameReplacement, UsesOnlyASearchOverItsOwnPairs) {
  const RewriteSettings settings{.hostname_map = {{"mx1", "mx"}, {"mx2", "mx"}}};
  // The same names in the opposite order, with another replacement. Positions taken from this list
  // would swap the two pairs, and its replacements would put "other" in the header.
  const std::vector<HostnamePair> other = {{"mx2", "other"}, {"mx1", "other"}};
  const HostnameSearch other_search(other);
  const HostnameSearch own_search(settings.hostname_map);
  const auto compiled = compile_match_patterns();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  for (const HostnameSearch* search : {&other_search, &own_search}) {
    std::vector<HeaderRecord> records = parse_header_block("To: a@mx2, b@mx1");
    const auto applied = apply_rewrite_rules(records, settings, compiled->view(search));
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(records[0].replacement, "To: a@mx, b@mx");
    // Both names become "mx", so the text alone cannot show which pair fired. The events follow
    // the order of the pairs, not of the text: mx2 stands first in the header, yet pair 0, mx1, is
    // reported first.
    ASSERT_EQ(applied->events.size(), 2u);
    EXPECT_EQ(applied->events[0].hostname_pair, 0u);
    EXPECT_EQ(applied->events[1].hostname_pair, 1u);
  }
}

}  // namespace
}  // namespace qf
