/*
 * Runs the rewrite rules over sample header blocks under several settings and checks that the
 * events they return tell the same story as the records they changed. The expected side is worked
 * out without the events: from the removed and replaced marks on the records, and from a replay of
 * the host-name map over the old text. Hand-made event lists then pin down how events are merged
 * by name, counted by header and turned into the list of rules that fired nowhere. The last test
 * feeds the events of real runs into that list.
 */
#include "src/preview/rule_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/rewrite/header_block.h"
#include "src/rewrite/match_patterns.h"

namespace qf::preview {
namespace {

// Header blocks the rules are run over. The X-Mailer headers here name
// the server exactly when they say "Tessmark".
const char* const kMessages[] = {
    // The first sample message, folded Received and all.
    "Received: from client17.corp.internal (client17.corp.internal [10.0.4.17])\r\n"
    "\tby mx1.corp.internal (Tessmark PRO v24.5.2) with ESMTPSA id 1234\r\n"
    "\tfor <anna.berg@example.net>; Sun, 20 Dec 2026 09:14:03 +0100\r\n"
    "Received: from localhost by mx1.corp.internal (Tessmark\r\n"
    " PRO v24.5.2); Sun, 20 Dec 2026 09:14:02 +0100\r\n"
    "DKIM-Signature: v=1; d=example.com; s=sel2026; h=from:to:subject:date:message-id;\r\n"
    "\tb=c2FtcGxl\r\n"
    "X-Tessmark-Queue-ID: 20261220091403.1234\r\n"
    "X-Originating-IP: [10.0.4.17]\r\n"
    "Message-ID: <vexio-20261220.1234@mx1.corp.internal>\r\n"
    "From: Jonas Weber <jonas.weber@corp.internal>\r\n"
    "To: Anna Berg <anna.berg@example.net>\r\n"
    "X-Mailer: Tessmark Mail Server v24.5.2",
    // LF lines; a name that is rewritten in one header and not another;
    // host names chained from one pair into the next.
    "Received: from a.int by relay.b.int\n"
    "Received: from outside.example\n"
    "X-Mailer: Orchard Mail 3.2 on a.int\n"
    "To: <x@a.int>, <y@mx1.corp.internal>\n"
    "X-Spam: b.int\n"
    "Message-ID: <vexio-1@b.int>\n"
    "Subject: nothing here",
    // Nothing for most rules to do.
    "Subject: hello\r\nX-Mailer: Tessmark Mail Server v24.5.2 on mx1.corp.internal",
};

// The name only labels a failure; the settings are what the rules run with.
struct Configuration {
  const char* name;
  RewriteSettings settings;
};

// Built afresh on each call, so a test may change its copy. The order matters:
// OverTheEventsOfSeveralMessages takes the first entry as its base, and its expected list depends
// on that entry's headers and pairs.
std::vector<Configuration> configurations() {
  std::vector<Configuration> configs(4);
  configs[0].name = "the sample configuration";
  configs[0].settings.strip_headers = {"x-tessmark-", "x-originating-ip"};
  // The longer name stands first, so mx1.corp.internal becomes mail.example.com before the shorter
  // pair runs, and that pair then finds only names such as client17.corp.internal.
  configs[0].settings.hostname_map = {{"mx1.corp.internal", "mail.example.com"},
                                      {"corp.internal", "example.com"}};
  configs[1].name = "short pair first, X-Mailer given a value";
  configs[1].settings.strip_headers = {"dkim-"};
  // With the short pair first, mx1.corp.internal becomes mx1.example.com, so the second pair finds
  // nothing left and must not be reported as fired.
  configs[1].settings.hostname_map = {{"corp.internal", "example.com"},
                                      {"mx1.corp.internal", "mail.example.com"}};
  // The value holds an internal name itself, so the map has work to do on text that another rule
  // put in.
  configs[1].settings.xmailer_replacement = "Relay on mx1.corp.internal";
  configs[2].name = "chained pairs, every x- header stripped";
  configs[2].settings.strip_headers = {"x-"};
  // One name can fire two pairs here: a.int becomes b.int, which the next pair turns into c.int.
  // The name in the third pair is in no sample, so that pair must never appear in the events.
  configs[2].settings.hostname_map = {
      {"a.int", "b.int"}, {"b.int", "c.int"}, {"unused.example", "x"}};
  configs[3].name = "nothing configured";
  return configs;
}

CompiledPatterns patterns() {
  auto compiled = compile_match_patterns();
  EXPECT_TRUE(compiled.has_value()) << compiled.error().message;
  return std::move(*compiled);
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty: an empty text is found at every position and the loop would
  // not end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The text the host-name map starts from in `old`.
std::string host_name_start(const HeaderRecord& old, const RewriteSettings& settings) {
  // The X-Mailer rule has its turn before the host-name map, so where it puts in a value the map
  // sees that value and not the raw header. The first sample under the second configuration takes
  // this path.
  if (old.name == "x-mailer" && old.raw.find("Tessmark") != std::string::npos &&
      !settings.xmailer_replacement.empty()) {
    return x_mailer_header_text(settings.xmailer_replacement);
  }
  // The brand and prefix rules are not replayed. That leaves the fired pairs right as long as the
  // texts those rules take out or put in hold no mapped name.
  return std::string(old.raw);
}

// Whatever the preview reads from the events must agree with what the
// rules did to the records themselves.
TEST(RuleEventsRoundTrip, PreviewReadingAgreesWithTheRecords) {
  const CompiledPatterns compiled = patterns();
  for (const Configuration& config : configurations()) {
    for (const char* message : kMessages) {
      SCOPED_TRACE(std::string(config.name) + " / " + std::string(message).substr(0, 30));
      const std::vector<HeaderRecord> old = parse_header_block(message);
      // The rules edit the records in place, so the replay needs an untouched copy. Removal only
      // sets a flag, which keeps index i on the same header in both vectors.
      std::vector<HeaderRecord> records = old;
      const RuleResult result =
          apply_rewrite_rules(records, config.settings, compiled.view()).value();

      HeaderChanges names;
      ChangeCounts counts;
      std::map<std::size_t, std::set<std::size_t>> pairs;  // header to the pairs that fired
      for (std::size_t i = 0; i < records.size(); ++i) {
        const HeaderRecord& record = records[i];
        // A removed header counts as removed and nothing else, and the replay is skipped for it. A
        // Hostname event for such a header would therefore fail the comparison of pairs below.
        if (record.removed) {
          names[record.name].removed = true;
          ++counts.removed;
          continue;
        }
        if (record.replacement) {
          // The flags merge by name while the counts go by header: two rewritten Received headers
          // make one entry here and add 2 to the count.
          names[record.name].rewritten = true;
          ++counts.rewritten;
        }
        // A pair replaces something when its internal name is in the text
        // as the pairs before it left it.
        std::string text = host_name_start(old[i], config.settings);
        for (std::size_t p = 0; p < config.settings.hostname_map.size(); ++p) {
          const HostnamePair& pair = config.settings.hostname_map[p];
          if (text.find(pair.from) == std::string::npos) continue;
          pairs[i].insert(p);
          text = replaced(std::move(text), pair.from, pair.to);
        }
        // Where only host names change, that replay is the new text.
        if (pairs.contains(i) && record.name != "received" && record.name != "message-id") {
          // An empty replacement equals no string, so this also fails when a pair should have
          // fired and the header was left alone. Received and Message-ID are kept out because
          // other rules change their text too.
          EXPECT_EQ(record.replacement, text) << record.raw;
        }
      }

      EXPECT_EQ(changes_by_name(result.events), names);
      EXPECT_EQ(count_changes(result.events), counts);
      // The modification count goes by changed header, not by event: a header that two rules
      // touched adds one.
      EXPECT_EQ(counts.removed + counts.rewritten, result.modification_count);
      std::map<std::size_t, std::set<std::size_t>> named;
      for (const RuleEvent& event : result.events) {
        // Only Hostname events carry a meaningful pair number. Comparing whole maps catches a pair
        // that fired without an event as well as an event for a pair that had nothing to replace.
        if (event.kind == RuleKind::Hostname) named[event.record].insert(event.hostname_pair);
      }
      EXPECT_EQ(named, pairs);
    }
  }
}

// The default pair 0 is a filler for the kinds that have no pair.
RuleEvent event(RuleKind kind, std::size_t record, std::string name, std::size_t pair = 0) {
  return {.kind = kind, .record = record, .header_name = std::move(name), .hostname_pair = pair};
}

TEST(ChangesByName, MergesEventsOfOneName) {
  // Six events fall on five headers: records 2 and 3 are removed, and records 0, 1 and 4 are
  // rewritten. The two x-mailer headers meet different fates, so their shared name ends up with
  // both flags set.
  const std::vector<RuleEvent> events = {
      event(RuleKind::BrandReceived, 0, "received"),
      event(RuleKind::Hostname, 0, "received", 1),
      event(RuleKind::Hostname, 1, "received", 0),
      event(RuleKind::StripXMailer, 2, "x-mailer"),
      event(RuleKind::StripHeader, 3, "x-tessmark-id"),
      event(RuleKind::ReplaceXMailer, 4, "x-mailer"),
  };
  // The inner braces give removed first, then rewritten.
  EXPECT_EQ(changes_by_name(events), (HeaderChanges{{"received", {false, true}},
                                                    {"x-mailer", {true, true}},
                                                    {"x-tessmark-id", {true, false}}}));
  // Two rewritten Received headers, however many events each.
  EXPECT_EQ(count_changes(events), (ChangeCounts{.removed = 2, .rewritten = 3}));
}

// The vectors are compared whole, so the order is part of what is checked: strip entries as
// configured, the brand, the Message-ID prefix, the X-Mailer rule, then the pairs as configured.
TEST(UnfiredRules, NamesEachRuleThatFiredNowhere) {
  RewriteSettings settings;
  // The first entry is a prefix of the second, so a stripped x-tessmark-queue-id must mark both as
  // used; stopping at the first entry that fits would report the second as unfired.
  settings.strip_headers = {"x-tessmark-", "x-tessmark-queue-", "x-originating-ip"};
  settings.hostname_map = {{"mx1.corp.internal", "mail.example.com"},
                           {"corp.internal", "example.com"},
                           {"gw.internal", "gw.example.com"}};
  struct Case {
    const char* name;
    std::vector<RuleEvent> events;
    std::vector<std::string> expected;
  };
  // Removing an X-Mailer and giving it a value are separate event kinds but one rule in the list,
  // so the second and third case each use one of them to show that either is enough.
  const Case kCases[] = {
      {"no event at all",
       {},
       {"strip_headers entry \"x-tessmark-\"", "strip_headers entry \"x-tessmark-queue-\"",
        "strip_headers entry \"x-originating-ip\"", "the Received brand",
        "the Message-ID prefix", "the X-Mailer rule",
        "hostname_map pair \"mx1.corp.internal:mail.example.com\"",
        "hostname_map pair \"corp.internal:example.com\"",
        "hostname_map pair \"gw.internal:gw.example.com\""}},
      {"every entry that begins a stripped name counts; an X-Mailer given a value",
       {event(RuleKind::StripHeader, 3, "x-tessmark-queue-id"),
        event(RuleKind::BrandReceived, 0, "received"),
        event(RuleKind::ReplaceXMailer, 5, "x-mailer"),
        event(RuleKind::Hostname, 0, "received", 1)},
       {"strip_headers entry \"x-originating-ip\"", "the Message-ID prefix",
        "hostname_map pair \"mx1.corp.internal:mail.example.com\"",
        "hostname_map pair \"gw.internal:gw.example.com\""}},
      {"everything fired somewhere, an X-Mailer removed",
       {event(RuleKind::StripHeader, 1, "x-tessmark-queue-id"),
        event(RuleKind::StripHeader, 2, "x-originating-ip"),
        event(RuleKind::BrandReceived, 0, "received"),
        event(RuleKind::MessageIdPrefix, 4, "message-id"),
        event(RuleKind::StripXMailer, 5, "x-mailer"),
        event(RuleKind::Hostname, 0, "received", 0),
        event(RuleKind::Hostname, 0, "received", 1),
        event(RuleKind::Hostname, 7, "from", 2)},
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unfired_rules(c.events, settings), c.expected);
  }
}

// Only the events leave this function; the edited records are dropped. Record numbers start at 0
// again for each message.
std::vector<RuleEvent> events_of(const char* message, const RewriteSettings& settings,
                                 const CompiledPatterns& compiled) {
  std::vector<HeaderRecord> records = parse_header_block(message);
  return apply_rewrite_rules(records, settings, compiled.view()).value().events;
}

// Compares whole entries, so `rule` must be spelled exactly as unfired_rules words it.
bool lists(const std::vector<std::string>& rules, std::string_view rule) {
  return std::find(rules.begin(), rules.end(), rule) != rules.end();
}

TEST(UnfiredRules, OverTheEventsOfSeveralMessages) {
  RewriteSettings settings = configurations()[0].settings;
  // Neither this entry nor the pair added next fits anything in the two messages, so both must
  // stay in every list.
  settings.strip_headers.push_back("x-nothing-");
  settings.hostname_map.push_back({"gw.internal", "gw.example.com"});
  const CompiledPatterns compiled = patterns();
  // The second message fires the Message-ID prefix and the first pair,
  // the third removes its X-Mailer; a rule that fired in either is used.
  const std::vector<RuleEvent> second = events_of(kMessages[1], settings, compiled);
  const std::vector<RuleEvent> third = events_of(kMessages[2], settings, compiled);
  std::vector<RuleEvent> both = second;
  // Joined events repeat record numbers across messages. That does no harm to a question about
  // which rules fired, but the joined list would not do for counting headers.
  both.insert(both.end(), third.begin(), third.end());
  // The corp.internal pair stays unfired because the only name it could match, mx1.corp.internal
  // in the To header, was already replaced by the pair before it.
  EXPECT_EQ(unfired_rules(both, settings),
            (std::vector<std::string>{"strip_headers entry \"x-tessmark-\"",
                                      "strip_headers entry \"x-originating-ip\"",
                                      "strip_headers entry \"x-nothing-\"", "the Received brand",
                                      "hostname_map pair \"corp.internal:example.com\"",
                                      "hostname_map pair \"gw.internal:gw.example.com\""}));

  // Each message alone leaves a gap that the other fills, which shows that the shorter joined list
  // really draws on both.
  const std::vector<std::string> without_third = unfired_rules(second, settings);
  EXPECT_TRUE(lists(without_third, "the X-Mailer rule"));
  EXPECT_FALSE(lists(without_third, "the Message-ID prefix"));
  const std::vector<std::string> without_second = unfired_rules(third, settings);
  EXPECT_TRUE(lists(without_second, "the Message-ID prefix"));
  // The third message does hold mx1.corp.internal, but in an X-Mailer that is removed, so the pair
  // does not fire there.
  EXPECT_TRUE(lists(without_second, "hostname_map pair \"mx1.corp.internal:mail.example.com\""));
  EXPECT_FALSE(lists(without_second, "the X-Mailer rule"));
}

}  // namespace
}  // namespace qf::preview
