// Runs the built-in patterns through both pattern engines and requires the
// same answers: the rules on PCRE2 (src/rewrite) against the same rules on
// RE2, as they were before (testing/re2_rules.h).
//
// Input: a replacement text up to the first NUL byte, then a header text.
// For header text that is UTF-8, as the helper only ever searches:
// - each of the three patterns replaces every match with the replacement
//   alike in both engines ("$" expansion included), and finds a match or
//   none alike;
// - the rules themselves, on a Received, a Message-ID and an X-Mailer
//   header with that text, fire exactly when RE2 finds a match, and write
//   what RE2's replace loop writes, with the replacement as brand_name,
//   messageid_prefix and xmailer_replacement.
// For other text, every search must fail, never pass as "no match".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "shared/src/text/text.h"
#include "src/rewrite/header_block.h"
#include "src/rewrite/match_patterns.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/rewrite/rewrite_rules_internal.h"
#include "testing/header_records.h"
#include "testing/re2_rules.h"

namespace {

const qf::CompiledPatterns& pcre2_patterns() {
  static const qf::CompiledPatterns compiled = [] {
    auto made = qf::compile_match_patterns();
    QF_FUZZ_CHECK(made.has_value());
    return std::move(*made);
  }();
  return compiled;
}

const qf::test::re2_rules::Re2Patterns& re2_patterns() {
  static const qf::test::re2_rules::Re2Patterns compiled = [] {
    auto made = qf::test::re2_rules::compile_builtin_patterns();
    QF_FUZZ_CHECK(made.has_value());
    return std::move(*made);
  }();
  return compiled;
}

// The rules on one header called `name` whose whole text is `text`: its
// replacement, or nullopt when no rule fired; "removed" when it was.
std::optional<std::string> rules_on(std::string_view name, std::string_view text,
                                    const qf::RewriteSettings& settings) {
  std::vector<qf::HeaderRecord> records;
  records.push_back(qf::test::owned_header_record(std::string(name), std::string(text)));
  const auto applied = qf::apply_rewrite_rules(records, settings, pcre2_patterns().view());
  QF_FUZZ_CHECK(applied.has_value());
  QF_FUZZ_CHECK(applied->modification_count == (applied->events.empty() ? 0u : 1u));
  if (records[0].removed) return "removed";
  return records[0].replacement;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view replacement = input.substr(0, cut);
  const std::string_view text =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  const qf::CompiledPatterns& pcre2 = pcre2_patterns();
  const qf::test::re2_rules::Re2Patterns& re2 = re2_patterns();
  const qf::MatchPattern* const kPcre2[] = {pcre2.received.get(), pcre2.message_id.get(),
                                            pcre2.x_mailer.get()};
  const RE2* const kRe2[] = {re2.received.get(), re2.message_id.get(), re2.x_mailer.get()};

  if (!qf::validate_utf8(text)) {
    for (const qf::MatchPattern* pattern : kPcre2) {
      QF_FUZZ_CHECK(!pattern->matches_in(text).has_value());
      QF_FUZZ_CHECK(!qf::replace_all_matches(text, *pattern, replacement).has_value());
    }
    return 0;
  }

  for (std::size_t i = 0; i < 3; ++i) {
    const auto replaced = qf::replace_all_matches(text, *kPcre2[i], replacement);
    QF_FUZZ_CHECK(replaced.has_value());
    QF_FUZZ_CHECK(*replaced == qf::test::re2_rules::replace_all_matches(text, *kRe2[i], replacement));
    const auto matches = kPcre2[i]->matches_in(text);
    QF_FUZZ_CHECK(matches.has_value());
    QF_FUZZ_CHECK(*matches == qf::test::re2_rules::partial_match(text, *kRe2[i]));
  }

  const std::string value(replacement);
  qf::RewriteSettings settings;
  settings.brand_name = value;
  settings.messageid_prefix = value;
  settings.xmailer_replacement = value;
  QF_FUZZ_CHECK(rules_on("received", text, settings) ==
                qf::test::re2_rules::replace_matches_if_any(text, *re2.received, "(" + value + ")"));
  QF_FUZZ_CHECK(rules_on("message-id", text, settings) ==
                qf::test::re2_rules::replace_matches_if_any(text, *re2.message_id, "<" + value));
  std::optional<std::string> x_mailer;
  if (qf::test::re2_rules::partial_match(text, *re2.x_mailer)) {
    x_mailer = value.empty() ? "removed" : "X-Mailer: " + value;
  }
  QF_FUZZ_CHECK(rules_on("x-mailer", text, settings) == x_mailer);
  return 0;
}
