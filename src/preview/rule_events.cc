#include "src/preview/rule_events.h"

#include <algorithm>
#include <set>

namespace qf::preview {
namespace {

bool fired(std::span<const RuleEvent> events, RuleKind kind) {
  return std::any_of(events.begin(), events.end(),
                     [kind](const RuleEvent& event) { return event.kind == kind; });
}

}  // namespace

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

std::vector<std::string> unfired_rules(std::span<const RuleEvent> events,
                                       const RewriteSettings& settings) {
  std::vector<std::string> unfired;
  // The strip rule removes a header when any entry begins its name, and
  // the event does not say which: every entry that begins it has been of use.
  for (const std::string& entry : settings.strip_headers) {
    const bool used = std::any_of(events.begin(), events.end(), [&](const RuleEvent& event) {
      return event.kind == RuleKind::StripHeader && event.header_name.starts_with(entry);
    });
    if (!used) unfired.push_back("strip_headers entry \"" + entry + "\"");
  }
  if (!fired(events, RuleKind::BrandReceived)) unfired.emplace_back("the Received brand");
  if (!fired(events, RuleKind::MessageIdPrefix)) unfired.emplace_back("the Message-ID prefix");
  if (!fired(events, RuleKind::StripXMailer) && !fired(events, RuleKind::ReplaceXMailer)) {
    unfired.emplace_back("the X-Mailer rule");
  }
  std::vector<bool> pair_fired(settings.hostname_map.size(), false);
  for (const RuleEvent& event : events) {
    if (event.kind == RuleKind::Hostname && event.hostname_pair < pair_fired.size()) {
      pair_fired[event.hostname_pair] = true;
    }
  }
  for (std::size_t i = 0; i < pair_fired.size(); ++i) {
    if (pair_fired[i]) continue;
    const HostnamePair& pair = settings.hostname_map[i];
    unfired.push_back("hostname_map pair \"" + pair.from + ":" + pair.to + "\"");
  }
  return unfired;
}

}  // namespace qf::preview
