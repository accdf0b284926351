/*
 * Checks which internal names and server marks are still found in a message's headers after the
 * rewrite, and how each is worded. The first test runs the whole path: a shared helper rewrites
 * the message, splits off the header block, parses it and searches the records with the settings
 * and patterns the rewrite used. The other two build their traces by hand, so a change in wording
 * fails there without touching the search. Hostname pairs are named by their index in
 * hostname_map, so the order of the pairs is part of what is expected.
 */
#include "src/preview/traces_left.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/rewrite/match_patterns.h"
#include "src/rewrite/message.h"

namespace qf::preview {
namespace {

// The traces left in `message` once the helper's own rewrite has run on it
// with `settings` (modify_files taken as true, as the preview does).
std::vector<TraceLeft> traces_after_rewrite(const std::string& message,
                                            RewriteSettings settings) {
  // The settings came by value, so this stays out of the caller's case, while the rewrite and the
  // search below both see it.
  settings.modify_files = true;
  const auto patterns = compile_match_patterns();
  // EXPECT_TRUE records the failure but goes on, so the return after it is what keeps an empty
  // result from being dereferenced.
  EXPECT_TRUE(patterns.has_value());
  if (!patterns) return {};
  const MessageRewrite rewrite = rewrite_message(message, settings, patterns->view());
  // An outcome other than Changed means the input's own headers are the ones searched. The block
  // is copied into a named string because the parsed records view their text: it has to outlive
  // the search, and parse_header_block refuses a temporary string.
  const std::string delivered(rewrite.outcome == MessageOutcome::Changed
                                  ? split_queue_file(rewrite.new_content()).header_block
                                  : split_queue_file(message).header_block);
  const auto traces =
      find_traces_left(parse_header_block(delivered), settings, patterns->view());
  // A failed search is recorded here; without this, the empty list returned below would let a case
  // that expects no traces pass.
  EXPECT_TRUE(traces.has_value());
  return traces.value_or(std::vector<TraceLeft>{});
}

TEST(FindTracesLeft, NamesEachTraceTheRewriteLeavesAndWhy) {
  // The order matters: pair 1 turns ws12.int.acme.lan into mx1.int.acme.lan, which is the internal
  // name of pair 0. By then pair 0 has had its turn, so the name stays.
  const std::vector<HostnamePair> chain = {{"mx1.int.acme.lan", "mail.acme.com"},
                                           {"ws12.int.acme.lan", "mx1.int.acme.lan"}};
  struct Case {
    const char* what;
    RewriteSettings settings;
    // Each header ends with its own CR LF; the empty line that ends the block is added in the
    // loop.
    std::string headers;
    std::vector<TraceLeft> traces;
  };
  // In the first case, the mx1 already in the text becomes mail.acme.com, and the mx1 reported is
  // the one pair 1 put in for ws12. The corp case needs one pair only, as corp.example contains
  // corp. A folded name is reported without its line break, and two prefixes in one References
  // header give one trace. The prefix vexio-x itself begins with vexio-, so replacing brings the
  // mark back. The last case uses the same chain but has no ws12, so nothing puts mx1 back.
  const Case kCases[] = {
      // Host names.
      {"a public name that is internal", {.hostname_map = chain},
       "Received: from ws12.int.acme.lan by mx1.int.acme.lan\r\n",
       {{.kind = TraceKind::InternalName, .header = "received", .text = "mx1.int.acme.lan",
         .why = WhyLeft::PublicNameIsInternal, .pair = 1}}},
      {"a public name that holds its own internal name", {.hostname_map = {{"corp", "corp.example"}}},
       "To: a@corp\r\n",
       {{.kind = TraceKind::InternalName, .header = "to", .text = "corp",
         .why = WhyLeft::PublicNameIsInternal, .pair = 0}}},
      {"a name folded over two lines", {.hostname_map = chain},
       "Received: from a by mx1.int.\r\n acme.lan\r\n",
       {{.kind = TraceKind::InternalName, .header = "received", .text = "mx1.int.acme.lan",
         .why = WhyLeft::Folded, .pair = 0}}},
      {"letter case counts, as for the rule", {.hostname_map = chain},
       "Received: from MX1.INT.ACME.LAN\r\n", {}},
      // The server's traces.
      {"the server's headers with the default strip_headers", {},
       "X-Tessmark-Queue-Id: 5\r\nx-TESSMARK-spam: no\r\nSubject: x\r\n",
       {{.kind = TraceKind::ServerHeader, .header = "x-tessmark-queue-id",
         .text = "x-tessmark-queue-id", .why = WhyLeft::NotInStripHeaders},
        {.kind = TraceKind::ServerHeader, .header = "x-tessmark-spam", .text = "x-tessmark-spam",
         .why = WhyLeft::NotInStripHeaders}}},
      {"the Message-ID prefix where no rule looks", {},
       "Message-ID: <vexio-1@a>\r\nReferences: <vexio-0@a>\r\n <vexio-1@a>\r\n",
       {{.kind = TraceKind::MessageIdPrefix, .header = "references", .text = "<vexio-",
         .why = WhyLeft::NoRuleForHeader}}},
      {"a Message-ID prefix that puts the server's back", {.messageid_prefix = "vexio-x"},
       "Message-ID: <vexio-1@a>\r\n",
       {{.kind = TraceKind::MessageIdPrefix, .header = "message-id", .text = "<vexio-",
         .why = WhyLeft::SettingPutsItIn, .setting = "messageid_prefix"}}},
      {"the product token outside Received", {},
       "Received: from a (Tessmark PRO v2) by b\r\nX-Original-Received: by c (TESSMARK v1)\r\n",
       {{.kind = TraceKind::ProductToken, .header = "x-original-received", .text = "(TESSMARK v1)",
         .why = WhyLeft::NoRuleForHeader}}},
      {"a brand that names the server", {.brand_name = "Tessmark"},
       "Received: from a (Tessmark PRO v2) by b\r\n",
       {{.kind = TraceKind::ProductToken, .header = "received", .text = "(Tessmark)",
         .why = WhyLeft::SettingPutsItIn, .setting = "brand_name"}}},
      {"an X-Mailer value that names the server", {.xmailer_replacement = "Tessmark relay"},
       "X-Mailer: Tessmark PRO\r\n",
       {{.kind = TraceKind::XMailer, .header = "x-mailer", .text = "X-Mailer: Tessmark relay",
         .why = WhyLeft::SettingPutsItIn, .setting = "xmailer_replacement"}}},
      {"a public name that names the server",
       {.hostname_map = {{"mx1.corp", "mx (Tessmark gateway)"}}},
       "Received: from mx1.corp by b\r\n",
       {{.kind = TraceKind::ProductToken, .header = "received", .text = "(Tessmark gateway)",
         .why = WhyLeft::PublicNameIsInternal, .pair = 0}}},
      // Everything covered.
      {"nothing left", {.strip_headers = {"x-tessmark-"}, .hostname_map = chain},
       "Received: from a (Tessmark PRO v2) by mx1.int.acme.lan\r\nMessage-ID: <vexio-1@a>\r\n"
       "X-Mailer: Tessmark\r\nX-Tessmark-Id: 1\r\nTo: b@mx1.int.acme.lan\r\n",
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The added CR LF forms the empty line between headers and body. Comparing whole lists also
    // fixes the order of the traces, as in the case with two server headers.
    EXPECT_EQ(traces_after_rewrite(c.headers + "\r\nbody\r\n", c.settings), c.traces);
  }
}

TEST(DescribeTrace, SaysWhereWhatAndWhy) {
  RewriteSettings settings;
  // The traces below point into this map: pair 1 must read as ws12.corp:mx1.corp and pair 0 as
  // mx1.corp:mail.example, so reordering it breaks the expected sentences.
  settings.hostname_map = {{"mx1.corp", "mail.example"}, {"ws12.corp", "mx1.corp"}};
  struct Case {
    TraceLeft trace;
    const char* text;
  };
  // The ending depends on the reason: a pair is written out as from:to, a setting appears by its
  // name, and the other two reasons have fixed wording.
  const Case kCases[] = {
      {{.kind = TraceKind::InternalName, .header = "received", .text = "mx1.corp",
        .why = WhyLeft::PublicNameIsInternal, .pair = 1},
       "received still holds the internal name mx1.corp: the public name of the pair "
       "ws12.corp:mx1.corp puts it in, after the rule for it had its turn"},
      {{.kind = TraceKind::InternalName, .header = "to", .text = "mx1.corp",
        .why = WhyLeft::Folded, .pair = 0},
       "to still holds the internal name mx1.corp: it is split over two lines, where the pair "
       "mx1.corp:mail.example does not match it"},
      {{.kind = TraceKind::MessageIdPrefix, .header = "in-reply-to", .text = "<vexio-",
        .why = WhyLeft::NoRuleForHeader},
       "in-reply-to still holds the server's Message-ID prefix \"<vexio-\": the prefix is "
       "replaced in the Message-ID header only"},
      {{.kind = TraceKind::ServerHeader, .header = "x-tessmark-id", .text = "x-tessmark-id",
        .why = WhyLeft::NotInStripHeaders},
       "the server's own header x-tessmark-id goes out: no strip_headers entry is a prefix of "
       "its name"},
      {{.kind = TraceKind::XMailer, .header = "x-mailer", .text = "X-Mailer: Tessmark relay",
        .why = WhyLeft::SettingPutsItIn, .setting = "xmailer_replacement"},
       "x-mailer still holds a value that names the server, \"X-Mailer: Tessmark relay\": "
       "xmailer_replacement puts it in"},
      {{.kind = TraceKind::ProductToken, .header = "received", .text = "(Tessmark)",
        .why = WhyLeft::SettingPutsItIn, .setting = "brand_name"},
       "received still holds the server's product token \"(Tessmark)\": brand_name puts it in"},
  };
  for (const Case& c : kCases) {
    // The expected sentence doubles as the label of a failing case.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe_trace(c.trace, settings), c.text);
  }
}

// A summary groups by what is left: the same name in two headers is one
// group, another name another.
TEST(TraceGroup, IsWhatIsLeftWhereverItIs) {
  const TraceLeft in_received{.kind = TraceKind::InternalName, .header = "received",
                              .text = "mx1.corp", .why = WhyLeft::Folded, .pair = 0};
  TraceLeft in_to = in_received;
  in_to.header = "to";
  // Header and reason both differ from in_received now, so equal groups show that neither counts.
  in_to.why = WhyLeft::PublicNameIsInternal;
  TraceLeft other = in_received;
  // Only the text differs here, the pair index included in what stays the same, so the text alone
  // must separate the groups.
  other.text = "mx2.corp";
  EXPECT_EQ(trace_group(in_received), "left in the delivered headers: the internal name mx1.corp");
  EXPECT_EQ(trace_group(in_received), trace_group(in_to));
  EXPECT_NE(trace_group(in_received), trace_group(other));
  // For a server header the trace's text is the header's own name, so each such header name forms
  // its own group.
  const TraceLeft header{.kind = TraceKind::ServerHeader, .header = "x-tessmark-id",
                         .text = "x-tessmark-id", .why = WhyLeft::NotInStripHeaders};
  EXPECT_EQ(trace_group(header), "left in the delivered headers: the server's own header x-tessmark-id");
}

}  // namespace
}  // namespace qf::preview
