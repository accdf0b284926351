/*
 * Checks how DKIM-Signature headers are parsed and which warnings follow when headers change. Two
 * table tests feed header text to the parsers and compare names, domain and selector. Two more
 * build header records, pass them with a map of changes to signature_warnings and compare the
 * complete texts in order. The tests share no state and may run in any order.
 */
#include "src/preview/dkim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/header_records.h"

namespace qf::preview {
namespace {

using Names = std::vector<std::string>;

// Keeps the texts in the order returned, so comparing the result also checks the order and the
// number of the warnings.
std::vector<std::string> texts_of(const std::vector<Problem>& warnings) {
  std::vector<std::string> texts;
  for (const Problem& warning : warnings) texts.push_back(warning.text);
  return texts;
}

// In the folded row the piece between the first two colons is a blank, TO, CR LF and a tab, and
// must come out as just "to". Repeats survive here; signature_warnings is where a name signed
// twice is reported once.
TEST(ParseSignedHeaderList, NamesAreTrimmedAndLowerCased) {
  struct Case {
    const char* value;
    Names expected;
  };
  const Case kCases[] = {
      {"from:to:subject", {"from", "to", "subject"}},
      {" From : TO\r\n\t:Message-ID ", {"from", "to", "message-id"}},  // folded
      {"from::to:", {"from", "to"}},                                   // empty names dropped
      {"from:from:to", {"from", "from", "to"}},                        // repeats kept
      {"", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_signed_header_list(c.value), c.expected);
  }
}

// A plain search for "h=" would hit bh= in the third row and give from and to; one that ignored
// case would fill the H= and D= row. Absent tags are expected as empty strings.
TEST(ParseDkimSignature, ReadsDomainSelectorAndSignedHeaders) {
  struct Case {
    const char* name;
    const char* header;
    const char* domain;
    const char* selector;
    Names signed_headers;
  };
  const Case kCases[] = {
      {"folded, as in the sample message",
       "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com;\r\n"
       "\ts=sel2026; t=1797754443; h=from:to:subject:date:message-id;\r\n"
       "\tbh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
       "\tb=c2FtcGxl",
       "example.com",
       "sel2026",
       {"from", "to", "subject", "date", "message-id"}},
      {"h= folded inside its value",
       "DKIM-Signature: d=a.example; h=From:\r\n To:\r\n Subject; s=x",
       "a.example",
       "x",
       {"from", "to", "subject"}},
      {"bh= and b= are other tags",
       "DKIM-Signature: bh=from:to; b=date; h=subject",
       "",
       "",
       {"subject"}},
      {"tag names are case-sensitive", "DKIM-Signature: H=from; D=x.example", "", "", {}},
      {"the first of repeated tags counts",
       "DKIM-Signature: h=from; h=to; d=one; d=two",
       "one",
       "",
       {"from"}},
      {"blanks around tag names and values",
       "DKIM-Signature:  d = x.example ;  h = to ",
       "x.example",
       "",
       {"to"}},
      {"no tags at all", "DKIM-Signature:", "", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const DkimSignature signature = parse_dkim_signature(c.header);
    EXPECT_EQ(signature.domain, c.domain);
    EXPECT_EQ(signature.selector, c.selector);
    EXPECT_EQ(signature.signed_headers, c.signed_headers);
  }
}

// The tests give the name in lower case, as the changes and the parsed h= names have it, and the
// raw header in its own spelling.
HeaderRecord record(std::string name, std::string raw) {
  return test::owned_header_record(std::move(name), std::move(raw));
}

TEST(SignatureWarnings, NamesEveryBrokenSignature) {
  const std::vector<HeaderRecord> before = {
      record("received", "Received: by mx1"),
      record("dkim-signature",
             "DKIM-Signature: d=example.com; s=sel;\r\n\th=from:to:subject:date:message-id:from"),
      record("message-id", "Message-ID: <vexio-1@mx1>"),
      record("from", "From: a@corp.internal"),
      record("to", "To: b@example.net"),
  };
  struct Case {
    const char* name;
    HeaderChanges changes;
    Names expected;
  };
  // The two flags of a change are removed, then rewritten, as the expected texts show. The
  // warnings follow the h= order, so from comes before message-id although the map and the records
  // order them differently. The second from in h= adds nothing, and neither do subject and date,
  // which did not change. Once the signature itself is removed, the rewritten from gets no warning
  // of its own.
  const Case kCases[] = {
      {"unsigned headers changed", {{"received", {false, true}}, {"x-mailer", {true, false}}}, {}},
      {"signed headers rewritten and removed, each once",
       {{"message-id", {false, true}}, {"from", {false, true}}, {"to", {true, false}}},
       {"DKIM-Signature (d=example.com, s=sel) signs from, which is rewritten: the signature "
        "will no longer verify",
        "DKIM-Signature (d=example.com, s=sel) signs to, which is removed: the signature will "
        "no longer verify",
        "DKIM-Signature (d=example.com, s=sel) signs message-id, which is rewritten: the "
        "signature will no longer verify"}},
      {"signature removed",
       {{"dkim-signature", {true, false}}, {"from", {false, true}}},
       {"DKIM-Signature (d=example.com, s=sel) is removed: the message goes out without this "
        "signature"}},
      {"signature rewritten",
       {{"dkim-signature", {false, true}}},
       {"DKIM-Signature (d=example.com, s=sel) is rewritten: the signature will no longer "
        "verify"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts_of(signature_warnings(before, c.changes)), c.expected);
  }
}

// Only the second signature covers date, so the first stays silent. Neither has an s= tag, and the
// text then names the domain alone.
TEST(SignatureWarnings, EachSignatureSpeaksForItself) {
  const std::vector<HeaderRecord> before = {
      record("dkim-signature", "DKIM-Signature: d=one.example; h=from"),
      record("dkim-signature", "DKIM-Signature: d=two.example; h=subject:date"),
  };
  const HeaderChanges changes = {{"date", {false, true}}};
  const std::vector<Problem> warnings = signature_warnings(before, changes);
  EXPECT_EQ(texts_of(warnings),
            Names{"DKIM-Signature (d=two.example) signs date, which is rewritten: the signature "
                  "will no longer verify"});
  // The summary groups by what breaks, with the signer as the detail.
  ASSERT_EQ(warnings.size(), 1u);
  // The size is asserted first because indexing an empty vector would be undefined behaviour.
  EXPECT_EQ(warnings[0].kind,
            "DKIM-Signature signs date, which is rewritten: the signature will no longer verify");
  EXPECT_EQ(warnings[0].detail, "d=two.example");
}

}  // namespace
}  // namespace qf::preview
