#include "src/preview/rule_events.h"

#include <set>

namespace qf::preview {

HeaderChanges changes_by_name(std::span<const RuleEvent> events) {
  HeaderChanges changes;
  for (const RuleEvent& event : events) {
    HeaderChange& change = changes[event.header_name];
    (event.removes() ? change.removed : change.rewritten) = true;
  }
  return changes;
}

ChangeCounts count_changes(std::span<const RuleEvent> events) {
  // A header removed is named by that one event; one rewritten may be
  // named by several (its brand, then each host-name pair).
  std::set<std::size_t> removed;
  std::set<std::size_t> rewritten;
  for (const RuleEvent& event : events) {
    (event.removes() ? removed : rewritten).insert(event.record);
  }
  return {.removed = removed.size(), .rewritten = rewritten.size()};
}

FiredRules::FiredRules(const RewriteSettings& settings)
    : settings_(settings),
      strip_entries_(settings.strip_headers.size(), false),
      pairs_(settings.hostname_map.size(), false) {}

void FiredRules::add(std::span<const RuleEvent> events) {
  for (const RuleEvent& event : events) {
    switch (event.kind) {
      case RuleKind::StripHeader:
        // The strip rule removes a header when any entry begins its name,
        // and the event does not say which: every entry that begins it has
        // been of use.
        for (std::size_t i = 0; i < strip_entries_.size(); ++i) {
          if (event.header_name.starts_with(settings_.strip_headers[i])) strip_entries_[i] = true;
        }
        break;
      case RuleKind::BrandReceived: brand_ = true; break;
      case RuleKind::MessageIdPrefix: message_id_ = true; break;
      case RuleKind::StripXMailer:
      case RuleKind::ReplaceXMailer: x_mailer_ = true; break;
      case RuleKind::Hostname:
        if (event.hostname_pair < pairs_.size()) pairs_[event.hostname_pair] = true;
        break;
    }
  }
}

std::vector<std::string> FiredRules::unfired() const {
  std::vector<std::string> unfired;
  for (std::size_t i = 0; i < strip_entries_.size(); ++i) {
    if (!strip_entries_[i]) {
      unfired.push_back("strip_headers entry \"" + settings_.strip_headers[i] + "\"");
    }
  }
  if (!brand_) unfired.emplace_back("the Received brand");
  if (!message_id_) unfired.emplace_back("the Message-ID prefix");
  if (!x_mailer_) unfired.emplace_back("the X-Mailer rule");
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i]) continue;
    const HostnamePair& pair = settings_.hostname_map[i];
    unfired.push_back("hostname_map pair \"" + pair.from + ":" + pair.to + "\"");
  }
  return unfired;
}

std::vector<std::string> unfired_rules(std::span<const RuleEvent> events,
                                       const RewriteSettings& settings) {
  FiredRules fired(settings);
  fired.add(events);
  return fired.unfired();
}

}  // namespace qf::preview
