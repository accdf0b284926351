/*
 * Turns the values a queue file run produces into log messages, and picks which of them to log for
 * a finished rewrite. The wording functions hold no state: each pairs a LogKind with its
 * arguments, in the order they are to appear in the line, and returns the message without logging
 * it. log_message_rewrite is the one place here that logs; it branches on the outcome, ends early
 * for those that stopped the rewrite, and otherwise goes on to rule events and a summary.
 */
#include "src/rewrite/message_log.h"

#include "shared/src/log/logger.h"

namespace qf::log_text {

LogMessage processing(std::string_view path) {
  return make_log_message(LogKind::Processing, {path});
}

LogMessage read_failed(std::string_view path, const FileError& error) {
  return make_log_message(LogKind::ReadFailed, {path, error.describe()});
}

LogMessage not_utf8(const Utf8Error& error) {
  return make_log_message(LogKind::NotUtf8, {describe_utf8_error(error)});
}

LogMessage cr_only(std::string_view path) { return make_log_message(LogKind::CrOnly, {path}); }

LogMessage no_headers(std::string_view path) {
  return make_log_message(LogKind::NoHeaders, {path});
}

LogMessage no_changes() { return make_log_message(LogKind::NoChanges, {}); }

LogMessage modifications_applied(std::size_t count) {
  return make_log_message(LogKind::Modifications, {std::to_string(count)});
}

LogMessage dry_run() { return make_log_message(LogKind::DryRun, {}); }

LogMessage match_failed(std::string_view path, const MatchError& error) {
  return make_log_message(LogKind::MatchFailed, {path, error.message});
}

// Goes through write_failed, so an oversized result is logged under the same kind as a failed
// write; a limit of 1048576 ends the line with "over the limit of 1048576 bytes".
LogMessage too_large(std::string_view path, std::size_t limit) {
  return write_failed(path, FileError{0, "the rewritten file would be over the limit of " +
                                             std::to_string(limit) + " bytes"});
}

LogMessage write_failed(std::string_view path, const FileError& error) {
  return make_log_message(LogKind::WriteFailed, {path, error.describe()});
}

LogMessage rewritten(std::string_view path) {
  return make_log_message(LogKind::Rewritten, {path});
}

LogMessage out_of_memory(std::string_view path) {
  return make_log_message(LogKind::OutOfMemory, {path});
}

// An event carries only what varies between headers; brand, prefix and replacement are read from
// the settings, so these must be the ones the rewrite ran with.
LogMessage rule_event(const RuleEvent& event, const RewriteSettings& settings) {
  switch (event.kind) {
    case RuleKind::StripHeader:
      return make_log_message(LogKind::StripHeader, {event.header_name});
    case RuleKind::BrandReceived:
      return make_log_message(LogKind::BrandReceived, {settings.brand_name});
    case RuleKind::MessageIdPrefix:
      return make_log_message(LogKind::MessageIdPrefix, {settings.messageid_prefix});
    case RuleKind::StripXMailer:
      return make_log_message(LogKind::StripXMailer, {});
    case RuleKind::ReplaceXMailer:
      return make_log_message(LogKind::ReplaceXMailer, {settings.xmailer_replacement});
    case RuleKind::Hostname: {
      // The event stores an index into the map, not the names; at() throws std::out_of_range if
      // the map has no such entry.
      const HostnamePair& pair = settings.hostname_map.at(event.hostname_pair);
      return make_log_message(LogKind::Hostname, {pair.from, pair.to, event.header_name});
    }
  }
  // Reached only by a kind without a case above, which yields a default message.
  return LogMessage{};
}

}  // namespace qf::log_text

namespace qf {

void log_message_rewrite(const MessageRewrite& rewrite, std::string_view path,
                         const RewriteSettings& settings) {
  switch (rewrite.outcome) {
    case MessageOutcome::NotUtf8:
      // Dereferenced unchecked: utf8_error is set for this outcome alone, as match_error is for
      // MatchFailed.
      log_message(log_text::not_utf8(*rewrite.utf8_error));
      return;
    case MessageOutcome::CrOnly:
      log_message(log_text::cr_only(path));
      return;
    case MessageOutcome::NoHeaders:
      log_message(log_text::no_headers(path));
      return;
    case MessageOutcome::MatchFailed:
      log_message(log_text::match_failed(path, *rewrite.match_error));
      return;
    case MessageOutcome::TooLarge:
      log_message(log_text::too_large(path, settings.max_message_size));
      return;
    case MessageOutcome::NoChange:
    case MessageOutcome::DryRun:
    case MessageOutcome::Changed:
      break;
  }
  // With the default threshold no DEBUG line is written, and none is built.
  if (log_enabled(kRuleEventLevel)) {
    for (const RuleEvent& event : rewrite.events) {
      log_message(log_text::rule_event(event, settings));
    }
  }
  // Returns before the count, so a message without changes never logs "0 header modification(s)
  // applied".
  if (rewrite.outcome == MessageOutcome::NoChange) {
    log_message(log_text::no_changes());
    return;
  }
  log_message(log_text::modifications_applied(rewrite.modification_count));
  // A dry run with two changes logs the count 2 first, then this line.
  if (rewrite.outcome == MessageOutcome::DryRun) log_message(log_text::dry_run());
}

}  // namespace qf
