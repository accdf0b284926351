/*
 * Tests the widening of a match on its own first, then the warnings for whole header blocks, and
 * last the events that must be passed over. The middle test runs the real rewrite rules, so it
 * also depends on the order in which they apply the pairs and on the text they record for each
 * one. The last builds its events by hand to reach states that the middle test does not.
 */
#include "src/preview/host_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/rewrite/match_patterns.h"

namespace qf::preview {
namespace {

TEST(LongerHostName, BordersDecide) {
  struct Case {
    const char* text;
    const char* from;  // its first occurrence in `text` is checked
    std::optional<std::string> expected;
  };
  // Each row differs in what stands next to the match. In "..mail.int" the neighbour is a dot, but
  // the character beyond it is another dot, so the name does not go on. For ".corp.internal" the
  // match itself begins with the dot and its neighbour is the "7" of client17.
  const Case kCases[] = {
      // The host name goes on: a host-name character, or a "." and one.
      {"by mail.internal.example with", "mail.int", "mail.internal.example"},
      {"by mail.int.example with", "mail.int", "mail.int.example"},
      {"from client17.corp.internal (", "corp.internal", "client17.corp.internal"},
      {"relay-mx1.corp.internal", "mx1.corp.internal", "relay-mx1.corp.internal"},
      {"mail.int-2", "mail.int", "mail.int-2"},
      {"Xmail.int", "mail.int", "Xmail.int"},
      {"a.b.mail.int", "mail.int", "a.b.mail.int"},
      // A pattern that starts with "." still sits inside a longer name.
      {"client17.corp.internal", ".corp.internal", "client17.corp.internal"},
      // The host name ends: text ends, blanks, "@", brackets, a final ".".
      {"mail.int", "mail.int", std::nullopt},
      {"<jonas@corp.internal>", "corp.internal", std::nullopt},
      {"(mail.int) [10.0.0.1]", "mail.int", std::nullopt},
      {"served by mail.int. Thanks", "mail.int", std::nullopt},
      {"served by mail.int.", "mail.int", std::nullopt},
      {"..mail.int", "mail.int", std::nullopt},
      {"_mail.int_", "mail.int", std::nullopt},
      // Non-ASCII letters do not count as host-name characters.
      {"\xc3\xa4mail.int\xc3\xa4", "mail.int", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.from);
    const std::string_view text = c.text;
    const std::size_t at = text.find(c.from);
    // longer_host_name requires positions within the text, which npos would break, so a mistyped
    // row stops here.
    ASSERT_NE(at, std::string_view::npos);
    const auto found = longer_host_name(text, at, at + std::string_view(c.from).size());
    // Copied into a string so that it can be compared with the expected optional.
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.expected);
  }
}

// The warnings come from the rules' own events: what the rules replaced,
// in the text as each pair found it.
TEST(HostNameWarnings, ReadTheRulesOwnEvents) {
  // The compiled patterns are needed by apply_rewrite_rules below, so the test stops if they fail
  // to compile.
  const auto compiled = compile_match_patterns();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  const HostnamePair long_pair = {"mx1.corp.internal", "mail.example.com"};
  const HostnamePair short_pair = {"corp.internal", "example.com"};
  // Spells out the full warning, so a change of wording in host_name_warnings must be made here
  // too.
  auto warning = [](const HostnamePair& pair, std::string host, std::string header) {
    return "hostname_map pair \"" + pair.from + ":" + pair.to +
           "\" matched only part of the host name \"" + host + "\" in " + header;
  };
  struct Case {
    const char* label;
    std::vector<HostnamePair> pairs;
    std::string xmailer_replacement;
    const char* block;
    std::vector<std::string> expected;
  };
  // In the first case the long pair has already turned mx1.corp.internal into mail.example.com
  // when the short pair runs. The short pair then meets client17.corp.internal three times under
  // received, which gives one warning, and relay.corp.internal once under to. In the case of
  // "mail", searching the replacement again would wrongly report mail.public. In the one after it,
  // "a" becomes "xb" and the second pair then hits only the "b" of it.
  const Case kCases[] = {
      {"the long pair takes mx1 away first; the same warning once",
       {long_pair, short_pair},
       "",
       "Received: from client17.corp.internal (client17.corp.internal)\r\n"
       "\tby mx1.corp.internal\r\n"
       "Received: from client17.corp.internal\r\n"
       "From: <jonas@corp.internal>\r\n"
       "To: <a@mx1.corp.internal>, relay.corp.internal",
       {warning(short_pair, "client17.corp.internal", "received"),
        warning(short_pair, "relay.corp.internal", "to")}},
      {"listed the other way round, the short pair cuts into both",
       {short_pair, long_pair},
       "",
       "To: mx1.corp.internal and c.corp.internal",
       {warning(short_pair, "mx1.corp.internal", "to"),
        warning(short_pair, "c.corp.internal", "to")}},
      {"an X-Mailer given a value is looked at in its new text",
       {short_pair},
       "Mailer on build.corp.internal",
       "X-Mailer: Tessmark on client.corp.internal",
       {warning(short_pair, "build.corp.internal", "x-mailer")}},
      {"what a pair put in is not searched again",
       {{"mail", "mail.public"}},
       "",
       "To: mail mail",
       {}},
      {"each pair sees what the ones before it made",
       {{"a", "xb"}, {"b", "c"}},
       "",
       "To:  a ",
       {warning({"b", "c"}, "xb", "to")}},
      {"a stripped header warns of nothing",
       {short_pair},
       "",
       "X-Tessmark-Id: a.corp.internal",
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    RewriteSettings settings;
    // Set for every case, but only the X-Tessmark-Id header of the last one begins with this
    // prefix.
    settings.strip_headers = {"x-tessmark-"};
    settings.hostname_map = c.pairs;
    settings.xmailer_replacement = c.xmailer_replacement;
    std::vector<HeaderRecord> records = parse_header_block(c.block);
    // The events must carry the text and offsets of their matches; host_name_warnings skips
    // hostname events without them, and the expected warnings would be missing.
    const auto applied = apply_rewrite_rules(records, settings, compiled->view(),
                                             RuleDetail::WithHostnameMatches);
    ASSERT_TRUE(applied.has_value());
    std::vector<std::string> texts;
    for (const Problem& warning : host_name_warnings(applied->events, settings)) {
      texts.push_back(warning.text);
      // One kind for the pair, whatever the host name, which is its detail.
      EXPECT_TRUE(warning.kind.ends_with("\" matched only part of a longer host name"));
      // The detail has to be the very host name quoted in the text, so that warnings of one kind
      // can be told apart by it.
      EXPECT_NE(warning.text.find("\"" + warning.detail + "\""), std::string::npos);
    }
    // Compares the order as well: warnings follow the events, and the offsets within each event.
    EXPECT_EQ(texts, c.expected);
  }
}

TEST(HostNameWarnings, PassOverEventsWithoutMatches) {
  RewriteSettings settings;
  settings.hostname_map = {{"corp.internal", "example.com"}};
  // The first event has no matches at all. The second would give a warning for a.corp.internal at
  // offset 2, but position 3 does not exist in a map of one pair. Offset 9 in the third leaves 6
  // of 15 characters, too few for the 13 of "corp.internal", and the length check rejects such an
  // offset before any text is read.
  const std::vector<RuleEvent> events = {
      {.kind = RuleKind::Hostname, .record = 0, .header_name = "to", .hostname_pair = 0},
      // A pair the settings do not hold, and an offset beyond the text.
      {.kind = RuleKind::Hostname,
       .header_name = "to",
       .hostname_pair = 3,
       .hostname_matches = HostnameMatches{"a.corp.internal", {2}}},
      {.kind = RuleKind::Hostname,
       .header_name = "to",
       .hostname_matches = HostnameMatches{"a.corp.internal", {9}}},
  };
  EXPECT_EQ(host_name_warnings(events, settings), std::vector<Problem>{});
}

}  // namespace
}  // namespace qf::preview
