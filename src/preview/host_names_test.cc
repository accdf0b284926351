#include "src/preview/host_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf::preview {
namespace {

TEST(LongerHostName, BordersDecide) {
  struct Case {
    const char* text;
    const char* from;  // its first occurrence in `text` is checked
    std::optional<std::string> expected;
  };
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
    ASSERT_NE(at, std::string_view::npos);
    const auto found = longer_host_name(text, at, at + std::string_view(c.from).size());
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.expected);
  }
}

TEST(FindPartialHostMatches, ReplaysThePairsInOrder) {
  const std::vector<HostnamePair> pairs = {
      {"mx1.corp.internal", "mail.example.com"},
      {"corp.internal", "example.com"},
  };
  // The first pair has taken mx1.corp.internal away before the second one
  // looks; only client17.corp.internal is left for it to cut into.
  EXPECT_EQ(find_partial_host_matches(
                "from client17.corp.internal by mx1.corp.internal for <a@corp.internal>", pairs),
            (std::vector<PartialHostMatch>{{1, "client17.corp.internal"}}));

  // Listed the other way round, the short pair cuts into both names.
  const std::vector<HostnamePair> reversed = {pairs[1], pairs[0]};
  EXPECT_EQ(find_partial_host_matches("by mx1.corp.internal and c.corp.internal", reversed),
            (std::vector<PartialHostMatch>{{0, "mx1.corp.internal"}, {0, "c.corp.internal"}}));

  // Replaced text is not searched again.
  const std::vector<HostnamePair> growing = {{"mail", "mail.public"}};
  EXPECT_EQ(find_partial_host_matches("mail mail", growing), std::vector<PartialHostMatch>{});
  // Each pair sees what the ones before it made: b only exists after a->b.
  const std::vector<HostnamePair> chained = {{"a", "xb"}, {"b", "c"}};
  EXPECT_EQ(find_partial_host_matches(" a ", chained), (std::vector<PartialHostMatch>{{1, "xb"}}));
}

HeaderRecord record(std::string name, std::string raw) {
  return owned_header_record(std::move(name), std::move(raw));
}

RuleEvent event(RuleKind kind, std::size_t record, std::string name, std::size_t pair = 0) {
  return {.kind = kind, .record = record, .header_name = std::move(name), .hostname_pair = pair};
}

TEST(HostNameWarnings, OnlyForPairsThatFiredInThatHeader) {
  RewriteSettings settings;
  settings.hostname_map = {{"mx1.corp.internal", "mail.example.com"},
                           {"corp.internal", "example.com"}};
  settings.xmailer_replacement = "Mailer on build.corp.internal";
  const std::vector<HeaderRecord> before = {
      record("received",
             "Received: from client17.corp.internal (client17.corp.internal)\r\n"
             "\tby mx1.corp.internal"),
      record("received", "Received: from client17.corp.internal"),  // same warning once
      record("x-tessmark-id", "X-Tessmark-Id: a.corp.internal"),    // stripped
      record("x-mailer", "X-Mailer: Tessmark on mx1.corp.internal"),
      record("from", "From: <jonas@corp.internal>"),
      // Holds a partial match, but the event names only the first pair
      // for it: the second one is not blamed here.
      record("to", "To: <a@mx1.corp.internal>, relay.corp.internal"),
  };
  const std::vector<RuleEvent> events = {
      event(RuleKind::Hostname, 0, "received", 0),
      event(RuleKind::Hostname, 0, "received", 1),
      event(RuleKind::Hostname, 1, "received", 1),
      event(RuleKind::StripHeader, 2, "x-tessmark-id"),
      event(RuleKind::ReplaceXMailer, 3, "x-mailer"),
      event(RuleKind::Hostname, 3, "x-mailer", 1),
      event(RuleKind::Hostname, 4, "from", 1),
      event(RuleKind::Hostname, 5, "to", 0),
      event(RuleKind::Hostname, 9, "cc", 1),  // no such header: passed over
  };
  EXPECT_EQ(host_name_warnings(before, events, settings),
            (std::vector<std::string>{
                "hostname_map pair \"corp.internal:example.com\" matched only part of the host "
                "name \"client17.corp.internal\" in received",
                // From the X-Mailer's new text, not its old one.
                "hostname_map pair \"corp.internal:example.com\" matched only part of the host "
                "name \"build.corp.internal\" in x-mailer",
            }));
}

}  // namespace
}  // namespace qf::preview
