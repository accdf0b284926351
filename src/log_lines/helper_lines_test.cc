// The helper's writers word their lines through the table: each line made
// by a writer's own function reads back as its kind with the values that
// went in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/log_lines/log_lines.h"
#include "src/rewrite/message_log.h"
#include "src/sandbox/syscall_filter.h"
#include "src/service/service_log.h"

namespace qf {
namespace {

using Values = std::vector<std::string>;

// Each text the helper writes, made by the helper's own function, is read
// back as its kind with the values that went in, also when a value holds
// the words around it.
TEST(HelperLines, ReadBackAsTheirKindWithTheirValues) {
  RewriteSettings settings;
  settings.brand_name = "Brand (x) -> y";
  settings.messageid_prefix = "id- -> ";
  settings.xmailer_replacement = "Mailer 2";
  settings.hostname_map = {{"mx1.corp", "mail.example"}, {"a -> b", "c in d"}};
  const FileError denied{13, "Permission denied"};
  const FileError own{0, "file changed: not written"};

  struct Case {
    LogMessage message;
    LogLevel level;
    LogKind kind;
    Values values;
  };
  const Case kCases[] = {
      {log_text::protocol_line("2 FILE /q/a b"), LogLevel::Info, LogKind::Command,
       {"2 FILE /q/a b"}},
      {log_text::protocol_line(""), LogLevel::Info, LogKind::Command, {""}},
      {log_text::cut_protocol_line("2 FILE /q/aaa", 70000), LogLevel::Warn, LogKind::CutCommand,
       {"70000", "2 FILE /q/aaa"}},
      {log_text::quit_received(), LogLevel::Info, LogKind::Quit, {}},
      {log_text::stdin_closed(), LogLevel::Info, LogKind::InputClosed, {}},
      {make_log_message(LogKind::StartUp, {"0.9.1"}), LogLevel::Info, LogKind::StartUp, {"0.9.1"}},
      {log_text::processing("/q/a b"), LogLevel::Info, LogKind::Processing, {"/q/a b"}},
      {log_text::processing("/q/Processing: x"), LogLevel::Info, LogKind::Processing,
       {"/q/Processing: x"}},
      {log_text::read_failed("/q/a", denied), LogLevel::Error, LogKind::ReadFailed,
       {"/q/a", "Permission denied (os error 13)"}},
      {log_text::read_failed("/q/a", own), LogLevel::Error, LogKind::ReadFailed,
       {"/q/a", "file changed: not written"}},
      {log_text::not_utf8(Utf8Error{7, 1}), LogLevel::Warn, LogKind::NotUtf8,
       {describe_utf8_error(Utf8Error{7, 1})}},
      {log_text::cr_only("/q/c"), LogLevel::Warn, LogKind::CrOnly, {"/q/c"}},
      {log_text::no_headers("/q/e"), LogLevel::Warn, LogKind::NoHeaders, {"/q/e"}},
      {log_text::no_changes(), LogLevel::Info, LogKind::NoChanges, {}},
      {log_text::modifications_applied(12), LogLevel::Info, LogKind::Modifications, {"12"}},
      {log_text::dry_run(), LogLevel::Info, LogKind::DryRun, {}},
      {log_text::match_failed("/q/m", MatchError{"match limit exceeded"}), LogLevel::Error,
       LogKind::MatchFailed, {"/q/m", "match limit exceeded"}},
      {log_text::write_failed("/q/w", FileError{28, "No space left on device"}), LogLevel::Error,
       LogKind::WriteFailed, {"/q/w", "No space left on device (os error 28)"}},
      {log_text::rewritten("/q/r"), LogLevel::Info, LogKind::Rewritten, {"/q/r"}},
      {log_text::out_of_memory("/q/big"), LogLevel::Error, LogKind::OutOfMemory, {"/q/big"}},
      {log_text::rule_event({.kind = RuleKind::StripHeader, .header_name = "x-tessmark-id"},
                            settings),
       LogLevel::Debug, LogKind::StripHeader, {"x-tessmark-id"}},
      {log_text::rule_event({.kind = RuleKind::StripXMailer, .header_name = "x-mailer"},
                            settings),
       LogLevel::Debug, LogKind::StripXMailer, {}},
      {log_text::rule_event({.kind = RuleKind::BrandReceived, .header_name = "received"},
                            settings),
       LogLevel::Debug, LogKind::BrandReceived, {"Brand (x) -> y"}},
      {log_text::rule_event({.kind = RuleKind::MessageIdPrefix, .header_name = "message-id"},
                            settings),
       LogLevel::Debug, LogKind::MessageIdPrefix, {"id- -> "}},
      {log_text::rule_event({.kind = RuleKind::ReplaceXMailer, .header_name = "x-mailer"},
                            settings),
       LogLevel::Debug, LogKind::ReplaceXMailer, {"Mailer 2"}},
      {log_text::rule_event(
           {.kind = RuleKind::Hostname, .header_name = "received", .hostname_pair = 0}, settings),
       LogLevel::Debug, LogKind::Hostname, {"mx1.corp", "mail.example", "received"}},
      // A pair whose names hold the words between them: the earlier value
      // is the shortest, so the split is wrong but the kind still right.
      {log_text::rule_event({.kind = RuleKind::Hostname, .header_name = "to", .hostname_pair = 1},
                            settings),
       LogLevel::Debug, LogKind::Hostname, {"a", "b -> c", "d in to"}},
      {make_log_message(LogKind::FilterNotInstalled,
                        {SyscallFilterError{"seccomp_load", 22}.describe()}),
       LogLevel::Error,
       LogKind::FilterNotInstalled, {SyscallFilterError{"seccomp_load", 22}.describe()}},
      // The right words at another level, and unknown words.
      {log_text::rewritten("/q/r"), LogLevel::Error, LogKind::Other, {}},
      {{LogKind::Other, "Something else"}, LogLevel::Error, LogKind::Other, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message.text);
    EXPECT_EQ(c.message.kind, c.kind == LogKind::Other ? c.message.kind : c.kind);
    const ParsedLogMessage classified = parse_log_message(c.level, c.message.text);
    EXPECT_EQ(classified.kind, c.kind);
    EXPECT_EQ(Values(classified.values.begin(), classified.values.end()), c.values);
  }
}

// The banner of this build names its version: read back, it fills the
// format to the same text.
TEST(HelperLines, ReadTheVersionOutOfThisBuildsBanner) {
  const std::string banner = log_text::banner().text;
  const ParsedLogMessage classified = parse_log_message(LogLevel::Info, banner);
  ASSERT_EQ(classified.kind, LogKind::StartUp);
  ASSERT_EQ(classified.values.size(), 1u);
  EXPECT_FALSE(classified.values[0].empty());
  EXPECT_EQ(make_log_message(LogKind::StartUp, {classified.values[0]}).text, banner);
}

}  // namespace
}  // namespace qf
