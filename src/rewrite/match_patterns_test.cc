#include "src/rewrite/match_patterns.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/src/obfuscate/obfuscate.h"
#include "src/rewrite/rewrite_rules.h"

namespace qf {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The headers as the mail server writes them, and ordinary ones that must
// be left alone.
TEST(CompileMatchPatterns, RecogniseTheServerAndNothingElse) {
  const CompiledPatterns compiled = compile_match_patterns();
  const RewritePatterns patterns = compiled.view();
  ASSERT_TRUE(patterns.received.ok());
  ASSERT_TRUE(patterns.message_id.ok());
  ASSERT_TRUE(patterns.x_mailer.ok());

  struct Case {
    const RE2* pattern;
    const char* text;
    bool matches;
  };
  const Case kCases[] = {
      {&patterns.received,
       "Received: from a by mx1.corp.internal (Tessmark PRO v24.5.2) with ESMTPSA id 1234", true},
      {&patterns.received, "Received: by x (TESSMARK)", true},
      {&patterns.received, "Received: by mx.example.org (Postfix) with ESMTP", false},
      {&patterns.received, "Received: by tessmark.example.org with ESMTP", false},
      {&patterns.message_id, "Message-ID: <vexio-5f2a.77@mx1.corp.internal>", true},
      {&patterns.message_id, "Message-ID: <abc@x>", false},
      {&patterns.message_id, "Message-ID: vexio-abc@x", false},
      {&patterns.x_mailer, "X-Mailer: Tessmark Mail Server v24.5.2", true},
      {&patterns.x_mailer, "X-Mailer: TESSMARK", true},
      {&patterns.x_mailer, "X-Mailer: Thunderbird", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RE2::PartialMatch(c.text, *c.pattern), c.matches);
  }
}

// A match has to cover exactly what its replacement stands for.
TEST(CompileMatchPatterns, MatchesCoverWhatTheRulesReplace) {
  const CompiledPatterns compiled = compile_match_patterns();
  EXPECT_EQ(replace_all_matches("by mx1.corp.internal (Tessmark PRO v24.5.2) with ESMTPSA id 1234",
                                *compiled.received, "(SMTP)"),
            "by mx1.corp.internal (SMTP) with ESMTPSA id 1234");
  EXPECT_EQ(replace_all_matches("by a (tessmark) via b (Tessmark 2) (other)",
                                *compiled.received, "(SMTP)"),
            "by a (SMTP) via b (SMTP) (other)");
  EXPECT_EQ(replace_all_matches("Message-ID: <vexio-5f2a@host>", *compiled.message_id, "<msg-"),
            "Message-ID: <msg-5f2a@host>");
}

TEST(CompileStoredPatternDeathTest, BrokenStoredPatternEndsWithStatus101) {
  const std::string not_utf8 = scramble(bytes_of("(?i)\xFFtessmark"), pattern_key());
  EXPECT_EXIT(compile_stored_pattern(bytes_of(not_utf8)), testing::ExitedWithCode(101), "");

  // The engine refuses the text; it must not say so on standard error.
  const std::string refused = scramble(bytes_of("("), pattern_key());
  EXPECT_EXIT(compile_stored_pattern(bytes_of(refused)), testing::ExitedWithCode(101),
              testing::Eq(std::string()));
}

}  // namespace
}  // namespace qf
