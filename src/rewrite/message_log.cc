#include "src/rewrite/message_log.h"

#include "shared/src/log/logger.h"
#include "shared/src/text/hole_format.h"

namespace qf::log_text {

std::string processing(std::string_view path) { return fill_holes(kProcessing, {path}); }

std::string read_failed(std::string_view path, const FileError& error) {
  return fill_holes(kReadFailed, {path, error.describe()});
}

std::string not_utf8(const Utf8Error& error) {
  return fill_holes(kNotUtf8, {describe_utf8_error(error)});
}

std::string cr_only(std::string_view path) { return fill_holes(kCrOnly, {path}); }

std::string no_headers(std::string_view path) { return fill_holes(kNoHeaders, {path}); }

std::string no_changes() { return std::string(kNoChanges); }

std::string modifications_applied(std::size_t count) {
  return fill_holes(kModificationsApplied, {std::to_string(count)});
}

std::string dry_run() { return std::string(kDryRun); }

std::string match_failed(std::string_view path, const MatchError& error) {
  return fill_holes(kMatchFailed, {path, error.message});
}

std::string write_failed(std::string_view path, const FileError& error) {
  return fill_holes(kWriteFailed, {path, error.describe()});
}

std::string rewritten(std::string_view path) {
  return fill_holes(kRewritten, {path});
}

std::string rule_event(const RuleEvent& event, const RewriteSettings& settings) {
  switch (event.kind) {
    case RuleKind::StripHeader:
      return fill_holes(kStripHeader, {event.header_name});
    case RuleKind::BrandReceived:
      return fill_holes(kBrandReceived, {settings.brand_name});
    case RuleKind::MessageIdPrefix:
      return fill_holes(kMessageIdPrefix, {settings.messageid_prefix});
    case RuleKind::StripXMailer:
      return std::string(kStripXMailer);
    case RuleKind::ReplaceXMailer:
      return fill_holes(kReplaceXMailer, {settings.xmailer_replacement});
    case RuleKind::Hostname: {
      const HostnamePair& pair = settings.hostname_map.at(event.hostname_pair);
      return fill_holes(kHostname, {pair.from, pair.to, event.header_name});
    }
  }
  return {};
}

}  // namespace qf::log_text

namespace qf {

void log_message_rewrite(const MessageRewrite& rewrite, std::string_view path,
                         const RewriteSettings& settings) {
  switch (rewrite.outcome) {
    case MessageOutcome::NotUtf8:
      log_line(LogLevel::Warn, log_text::not_utf8(*rewrite.utf8_error));
      return;
    case MessageOutcome::CrOnly:
      log_line(LogLevel::Warn, log_text::cr_only(path));
      return;
    case MessageOutcome::NoHeaders:
      log_line(LogLevel::Warn, log_text::no_headers(path));
      return;
    case MessageOutcome::MatchFailed:
      log_line(LogLevel::Error, log_text::match_failed(path, *rewrite.match_error));
      return;
    case MessageOutcome::NoChange:
    case MessageOutcome::DryRun:
    case MessageOutcome::Changed:
      break;
  }
  // With the default threshold no DEBUG line is written, and none is built.
  if (log_enabled(LogLevel::Debug)) {
    for (const RuleEvent& event : rewrite.events) {
      log_line(LogLevel::Debug, log_text::rule_event(event, settings));
    }
  }
  if (rewrite.outcome == MessageOutcome::NoChange) {
    log_line(LogLevel::Info, log_text::no_changes());
    return;
  }
  log_line(LogLevel::Info, log_text::modifications_applied(rewrite.modification_count));
  if (rewrite.outcome == MessageOutcome::DryRun) log_line(LogLevel::Info, log_text::dry_run());
}

}  // namespace qf
