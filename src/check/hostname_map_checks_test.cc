#include "src/check/hostname_map_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "shared/src/config/config_file.h"
#include "src/check/line_checks.h"
#include "src/rewrite/header_block.h"
#include "src/rewrite/match_patterns.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/settings/rewrite_settings.h"

namespace qf::check {
namespace {

std::vector<std::string> messages_of(std::string_view config) {
  std::vector<std::string> messages;
  for (const Finding& finding : check_config_text("f.cfg", config)) {
    messages.push_back(finding.message);
  }
  return messages;
}

// Each finding of `config` in turn starts with the text of `said` in turn.
void expect_said(std::string_view config, const std::vector<std::string>& said) {
  const std::vector<std::string> messages = messages_of(config);
  ASSERT_EQ(messages.size(), said.size()) << testing::PrintToString(messages);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_TRUE(messages[i].starts_with(said[i])) << messages[i];
  }
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += (i == 0 ? "" : ",") + std::string(piece);
  return out;
}

// What a pair's public name comes out as, and what the other rules' texts
// come out as, after the map: each case the findings it draws, in order
// (a text that names the finding; empty: none).
TEST(CheckMapAsAWhole, PublicNamesThatStillHoldAnInternalName) {
  struct Case {
    const char* config;
    std::vector<std::string> said;
  };
  const Case kCases[] = {
      // The public name is an internal name mapped earlier in the list.
      {"hostname_map=mx1.int.acme.lan:mx1.example.com, ws12.int.acme.lan:mx1.int.acme.lan",
       {"hostname_map pair \"ws12.int.acme.lan:mx1.int.acme.lan\": its public name "
        "\"mx1.int.acme.lan\", which no pair after it changes, still holds the internal name "
        "\"mx1.int.acme.lan\" of pair \"mx1.int.acme.lan:mx1.example.com\" before it: every "
        "header this pair rewrites goes out naming it (list this pair before that one, or give "
        "it another public name)"}},
      // The same pairs the other way round: the chain ends public.
      {"hostname_map=ws12.int.acme.lan:mx1.int.acme.lan, mx1.int.acme.lan:mx1.example.com", {}},
      // A chain that ends public, however long.
      {"hostname_map=gw.int:relay.int, relay.int:mx.int, mx.int:mail.example.com", {}},
      // A chain that ends internal: both pairs that lead to it are named.
      {"hostname_map=mx.int:mail.example.com, gw.int:relay.int, relay.int:mx.int",
       {"hostname_map pair \"gw.int:relay.int\": its public name \"relay.int\" comes out of the "
        "pairs after it as \"mx.int\", which still holds the internal name \"mx.int\" of pair "
        "\"mx.int:mail.example.com\" before it",
        "hostname_map pair \"relay.int:mx.int\": its public name \"mx.int\", which no pair "
        "after it changes, still holds the internal name \"mx.int\" of pair "
        "\"mx.int:mail.example.com\" before it"}},
      // A later pair brings the pair's own internal name back.
      {"hostname_map=x.int:ab.example, b.example:x.int",
       {"hostname_map pair \"x.int:ab.example\": its public name \"ab.example\" comes out of the "
        "pairs after it as \"ax.int\", which still holds the internal name \"x.int\" of this "
        "very pair",
        "hostname_map pair \"b.example:x.int\": its public name \"x.int\", which no pair after "
        "it changes, still holds the internal name \"x.int\" of pair \"x.int:ab.example\" "
        "before it"}},
      // A name that a pair's own public name holds goes out by its choice.
      {"hostname_map=mail:mail.example.com, corp:corp.example.net", {}},
      {"hostname_map=a:a,a:a,a:a", {}},

      // The texts of the other rules, after the map.
      {"hostname_map=mx.int:mail.example.com, relay.int:mx.int\nbrand_name=relay.int",
       {"hostname_map pair \"relay.int:mx.int\": its public name",
        "brand_name=relay.int: what it puts into headers comes out of hostname_map as "
        "\"mx.int\", which still holds the internal name \"mx.int\" of pair "
        "\"mx.int:mail.example.com\": every header it goes into names it (write a public name)"}},
      // Mapped to a public name on the way: nothing goes out.
      {"hostname_map=mx1.corp.internal:mail.example.com\nbrand_name=mx1.corp.internal", {}},
      {"hostname_map=mx1.corp.internal:mail.example.com\nxmailer_replacement=Mailer on "
       "mx1.corp.internal",
       {}},
      {"hostname_map=relay.int:gw.example, mx.int:relay.int\nxmailer_replacement=via mx.int",
       {"hostname_map pair \"mx.int:relay.int\": its public name",
        "xmailer_replacement=via mx.int: what it puts into headers comes out of hostname_map as "
        "\"via relay.int\", which still holds the internal name \"relay.int\""}},
      {"brand_name=Tessmark Relay",
       {"brand_name=Tessmark Relay: what it puts into headers names the server's product "
        "(\"Tessmark\"), which the rules exist to remove (write a name of your own)"}},
      {"xmailer_replacement=TESSMARK 9", {"xmailer_replacement=TESSMARK 9: what it puts into "
                                          "headers names the server's product (\"TESSMARK\")"}},
      {"messageid_prefix=vexio-",
       {"messageid_prefix=vexio-: Message-IDs then start \"<vexio-\", which is the server's own "
        "prefix the rule exists to replace (write a prefix of your own)"}},
      {"brand_name=Example Mail\nmessageid_prefix=ex-\nxmailer_replacement=Example", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.config);
    expect_said(c.config, c.said);
  }
}

// The shapes of map that once cost the square of their size, small: what
// is said, and that a finding repeated for many pairs is given a few times
// and then counted.
TEST(CheckMapAsAWhole, ShapesThatOnceTookTheSquare) {
  std::string relays;
  for (int i = 0; i < 8; ++i) {
    relays += ",relay" + std::to_string(i) + ".qq.internal:relay" + std::to_string(i) + ".example";
  }
  struct Case {
    std::string config;
    std::vector<std::string> said;
  };
  const Case kCases[] = {
      // One short name held by every later one.
      {"hostname_map=qq:yy" + relays,
       {"hostname_map pair \"relay0.qq.internal:relay0.example\" never applies: pair \"qq:yy\" "
        "before it has already replaced the \"qq\" in every \"relay0.qq.internal\" (list the "
        "longer name first)",
        "hostname_map pair \"relay1.qq.internal", "hostname_map pair \"relay2.qq.internal",
        "hostname_map pair \"relay3.qq.internal", "hostname_map pair \"relay4.qq.internal",
        "hostname_map pairs that never apply: 3 more like the ones above (8 in all)"}},
      // Long names that share all but their ends.
      {"hostname_map=aaaaaaaac:aaaaaaaad,aaaaaaaace:q",
       {"hostname_map pair \"aaaaaaaace:q\" never applies: pair \"aaaaaaaac:aaaaaaaad\" before "
        "it has already replaced the \"aaaaaaaac\" in every \"aaaaaaaace\""}},
      // Equal pairs: each brings the name back for the next.
      {"hostname_map=" + repeated("a:a", 40), {}},
      // A map that doubles a header at every pair.
      {"hostname_map=" + repeated("a:aa", 12),
       {"hostname_map pair \"a:aa\": its public name \"aa\" grows to more than 16 times its "
        "length through the pairs after it, the first of which to rewrite it is pair \"a:aa\"",
        "hostname_map pair \"a:aa\": its public name \"aa\" grows",
        "hostname_map pair \"a:aa\": its public name \"aa\" grows",
        "hostname_map pair \"a:aa\": its public name \"aa\" grows"}},
      // Many entries with one fault.
      {"strip_headers=" + repeated("x a", 7),
       {"strip_headers entry \"x a\" holds a blank", "strip_headers entry \"x a\"",
        "strip_headers entry \"x a\"", "strip_headers entry \"x a\"",
        "strip_headers entry \"x a\"",
        "strip_headers entries that are no header-name prefixes: 2 more like the ones above (7 "
        "in all)"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.config);
    expect_said(c.config, c.said);
  }
}

// The check follows names as the rule replaces them.
class MapAgreesWithTheRule : public ::testing::Test {
 protected:
  void SetUp() override {
    auto compiled = compile_match_patterns();
    ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
    patterns_ = std::move(*compiled);
  }

  // The value of the one header "X-H: `value`" after the map of `config`.
  std::string rewritten(std::string_view config, std::string_view value) {
    ConfigMap map;
    parse_config_text(config, map);
    const std::string block = "X-H: " + std::string(value) + "\r\n";
    std::vector<HeaderRecord> records = parse_header_block(block);
    const auto result = apply_rewrite_rules(records, build_rewrite_settings(map), patterns_.view());
    EXPECT_TRUE(result.has_value());
    const std::string header = records.at(0).replacement.value_or(std::string(records[0].raw));
    return header.substr(std::string_view("X-H: ").size());
  }

  CompiledPatterns patterns_;
};

TEST_F(MapAgreesWithTheRule, ReplacesEveryNameAsTheRuleDoes) {
  struct Case {
    const char* text;
    HostnamePair pair;
  };
  const Case kCases[] = {
      {"aaaaa", {"aa", "b"}},        // overlapping occurrences: left to right
      {"ababab", {"aba", "X"}},      // a name that overlaps itself
      {"xaaaacaaaad", {"aaac", "-"}},
      {"no name here", {"zz", "y"}},
      {"mx1.int mx1.int", {"mx1.int", "mail.example.com"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string config = "hostname_map=" + c.pair.from + ":" + c.pair.to;
    EXPECT_EQ(replace_every_name(c.text, c.pair), rewritten(config, c.text));
  }
}

// Each internal name a finding says goes out does go out, in a header
// made of the pair's own internal name.
TEST_F(MapAgreesWithTheRule, WhatTheLeakFindingsNameGoesOut) {
  const char* const kConfigs[] = {
      "hostname_map=mx1.int.acme.lan:mx1.example.com, ws12.int.acme.lan:mx1.int.acme.lan",
      "hostname_map=mx.int:mail.example.com, gw.int:relay.int, relay.int:mx.int",
      "hostname_map=x.int:ab.example, b.example:x.int",
  };
  for (const char* config : kConfigs) {
    SCOPED_TRACE(config);
    ConfigMap map;
    parse_config_text(config, map);
    const std::vector<HostnamePair> pairs = build_rewrite_settings(map).hostname_map;
    std::size_t named = 0;
    for (const std::string& message : messages_of(config)) {
      for (const HostnamePair& pair : pairs) {
        if (!message.starts_with("hostname_map pair \"" + pair.from + ":" + pair.to + "\"")) {
          continue;
        }
        const std::string out = rewritten(config, "by " + pair.from + " id 1");
        const std::size_t at = message.find("still holds the internal name \"");
        ASSERT_NE(at, std::string::npos) << message;
        const std::size_t begin = at + std::string_view("still holds the internal name \"").size();
        const std::string internal = message.substr(begin, message.find('"', begin) - begin);
        EXPECT_NE(out.find(internal), std::string::npos) << out << " / " << message;
        ++named;
      }
    }
    EXPECT_GT(named, 0u);
  }
}

}  // namespace
}  // namespace qf::check
