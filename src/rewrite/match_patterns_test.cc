/*
 * Runs the built-in patterns, as stored in the program, against sample headers: which texts match,
 * which bytes a match covers, and whether searches of 16 MB headers reach the end under the
 * default limits. Those tests start from compile_match_patterns and assert success before using a
 * pattern. The last one scrambles texts of its own with pattern_key() and hands them to
 * compile_stored_pattern, to see how a bad pattern is reported.
 */
#include "src/rewrite/match_patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shared/src/obfuscate/obfuscate.h"
#include "src/rewrite/match_patterns_internal.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/rewrite/rewrite_rules_internal.h"

namespace qf {
namespace {

// The span only views the text, so the string behind it must outlive it. The size is passed along,
// so zero bytes in scrambled data do not cut it short.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The headers as the mail server writes them, and ordinary ones that must
// be left alone.
TEST(CompileMatchPatterns, RecogniseTheServerAndNothingElse) {
  const auto compiled = compile_match_patterns();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  // view() dereferences all three pointers, so it may be called only once compilation has
  // succeeded.
  const RewritePatterns patterns = compiled->view();

  struct Case {
    const MatchPattern* pattern;
    const char* text;
    bool matches;
  };
  // Near misses sit beside the hits: the product name in a bare host name, and the id prefix
  // without its opening angle bracket, must not match. The upper-case texts show that case is
  // ignored.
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
    // value() throws when the search itself fails, so a failed search cannot pass for "no match".
    EXPECT_EQ(c.pattern->matches_in(c.text).value(), c.matches);
  }
}

// A match has to cover exactly what its replacement stands for.
TEST(CompileMatchPatterns, MatchesCoverWhatTheRulesReplace) {
  const auto compiled = compile_match_patterns();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  EXPECT_EQ(replace_all_matches("by mx1.corp.internal (Tessmark PRO v24.5.2) with ESMTPSA id 1234",
                                *compiled->received, "(SMTP)")
                .value(),
            "by mx1.corp.internal (SMTP) with ESMTPSA id 1234");
  // Each token is a match of its own. One that ran on to a later closing parenthesis would swallow
  // "via b" as well, and the unrelated "(other)" has to stay.
  EXPECT_EQ(replace_all_matches("by a (tessmark) via b (Tessmark 2) (other)",
                                *compiled->received, "(SMTP)")
                .value(),
            "by a (SMTP) via b (SMTP) (other)");
  // Only the bracket and prefix are replaced; the rest of the id, "5f2a@host", is kept.
  EXPECT_EQ(
      replace_all_matches("Message-ID: <vexio-5f2a@host>", *compiled->message_id, "<msg-").value(),
      "Message-ID: <msg-5f2a@host>");
}

// No header is too long for a search: 16 MB headers folded over lines,
// one with a product token in every line, one whose single token runs over
// all of them, and a Message-ID with the server's prefix in every line,
// each go through the rules' replace loop to the end.
TEST(CompileMatchPatterns, SixteenMegabyteFoldedHeadersAreSearchedToTheEnd) {
  constexpr std::size_t kSize = 16 << 20;
  const auto compiled = compile_match_patterns();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  // Whole lines are added until the text has at least kSize bytes, so it may end up to one line
  // longer. `line` must not be empty, or the loop would never end.
  auto folded = [&](std::string head, std::string_view line) {
    while (head.size() < kSize) head.append(line);
    return head;
  };
  auto count = [](std::string_view text, std::string_view piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };

  // The head holds no token, so there is exactly one for each folded line.
  const std::string tokens =
      folded("Received: from a", "\r\n\tby mx1.corp.internal (Tessmark PRO v24.5.2) id 4F2A;");
  const auto branded = replace_all_matches(tokens, *compiled->received, "(SMTP)");
  ASSERT_TRUE(branded.has_value()) << branded.error().message;
  // The expected number is counted in the input, so it stays right if kSize or the line changes.
  EXPECT_EQ(count(*branded, "(SMTP)"), count(tokens, "(Tessmark PRO v24.5.2)"));
  EXPECT_EQ(count(*branded, "Tessmark"), 0u);

  // The parenthesis opened in the head closes only after the last line, so one match has to cross
  // every fold and cover nearly the whole text.
  const std::string one_token = folded("Received: (Tessmark", "\r\n\tvia mx1.corp.internal") + ")";
  const auto whole = replace_all_matches(one_token, *compiled->received, "(SMTP)");
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(*whole, "Received: (SMTP)");

  // The head carries the prefix too, so the matches number one more than the folded lines.
  const std::string ids = folded("Message-ID: <vexio-0@mx1>", "\r\n <vexio-1.4F2A1B@mx1.corp.internal>");
  const auto prefixed = replace_all_matches(ids, *compiled->message_id, "<msg-");
  ASSERT_TRUE(prefixed.has_value()) << prefixed.error().message;
  EXPECT_EQ(count(*prefixed, "<msg-"), count(ids, "<vexio-"));
  EXPECT_EQ(count(*prefixed, "vexio"), 0u);

  // The name comes at the very end, so the search has to get through all the text before it.
  const std::string mailer = folded("X-Mailer: a", "\r\n\tvia mx1.corp.internal") + " Tessmark";
  EXPECT_TRUE(compiled->x_mailer->matches_in(mailer).value());
}

TEST(CompileStoredPattern, BrokenStoredPatternIsAnErrorAndSaysNothing) {
  const PatternKey key = pattern_key().value();
  // The byte FF never occurs in UTF-8, so this text fails while being revealed, before the engine
  // sees it.
  const std::string not_utf8 = scramble(bytes_of("(?i)\xFFtessmark"), key);
  // An unclosed group is valid UTF-8 but not a valid expression, so this one is revealed and then
  // refused by the engine.
  const std::string refused = scramble(bytes_of("("), key);
  testing::internal::CaptureStderr();
  const auto from_not_utf8 = compile_stored_pattern(bytes_of(not_utf8));
  const auto from_refused = compile_stored_pattern(bytes_of(refused));
  // The engine refuses the text; it must not say so on standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(from_not_utf8.has_value());
  // The whole error is compared, which also shows that a failure to reveal goes without the prefix
  // of a refused pattern.
  EXPECT_EQ(from_not_utf8.error(), PatternError{.message = "invalid decrypted UTF-8"});
  ASSERT_FALSE(from_refused.has_value());
  EXPECT_TRUE(from_refused.error().message.starts_with("built-in pattern refused: "))
      << from_refused.error().message;
  EXPECT_FALSE(from_refused.error().out_of_memory);
}

}  // namespace
}  // namespace qf
