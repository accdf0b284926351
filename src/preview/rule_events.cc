/*
 * Reduces the rule events of a rewrite to what the report shows: the changes by header name, the
 * numbers of headers removed and rewritten, and the number of messages each configured rule
 * changed. FiredRules gives every rule a fixed slot; add() marks the slots that one message's
 * events touch and then raises each marked count by one, and counts() and unfired() read the slots
 * back in the same order.
 */
#include "src/preview/rule_events.h"

#include <algorithm>
#include <set>

#include "src/settings/setting_table.h"

namespace qf::preview {

HeaderChanges changes_by_name(std::span<const RuleEvent> events) {
  HeaderChanges changes;
  for (const RuleEvent& event : events) {
    // The lookup creates an entry with both flags false on first sight of a name. Flags are only
    // ever set, so a name with one header removed and another rewritten ends with both.
    HeaderChange& change = changes[event.header_name];
    (event.removes() ? change.removed : change.rewritten) = true;
  }
  return changes;
}

ChangeCounts count_changes(std::span<const RuleEvent> events) {
  // A header removed is named by that one event; one rewritten may be
  // named by several (its brand, then each host-name pair).
  std::set<std::size_t> removed;
  // Sets of record numbers count each header once: three rewriting events for record 4 add 1, not
  // 3.
  std::set<std::size_t> rewritten;
  for (const RuleEvent& event : events) {
    (event.removes() ? removed : rewritten).insert(event.record);
  }
  return {.removed = removed.size(), .rewritten = rewritten.size()};
}

// Slots follow the settings: with 2 strip entries and 4 pairs there are 2 + 3 + 4 = 9, the
// built-in rules at 2 to 4 and the pairs at 5 to 8. The settings are held by reference, so they
// must outlive this object and their lists must keep their size and order.
FiredRules::FiredRules(const RewriteSettings& settings)
    : settings_(settings),
      messages_(settings.strip_headers.size() + kBuiltins + settings.hostname_map.size(), 0),
      fired_(messages_.size(), false) {}

void FiredRules::add(std::span<const RuleEvent> events) {
  const std::size_t strip = settings_.strip_headers.size();
  std::fill(fired_.begin(), fired_.end(), false);
  for (const RuleEvent& event : events) {
    switch (event.kind) {
      case RuleKind::StripHeader:
        // The strip rule removes a header when any entry begins its name,
        // and the event does not say which: every entry that begins it has
        // been of use.
        for (std::size_t i = 0; i < strip; ++i) {
          if (event.header_name.starts_with(settings_.strip_headers[i])) fired_[i] = true;
        }
        break;
      case RuleKind::BrandReceived: fired_[strip + kBrand] = true; break;
      case RuleKind::MessageIdPrefix: fired_[strip + kMessageId] = true; break;
      case RuleKind::StripXMailer:
      case RuleKind::ReplaceXMailer: fired_[strip + kXMailer] = true; break;
      case RuleKind::Hostname:
        // An index outside the configured pairs is ignored, as it would land beyond the last slot.
        if (event.hostname_pair < settings_.hostname_map.size()) {
          fired_[strip + kBuiltins + event.hostname_pair] = true;
        }
        break;
    }
  }
  // Counting after all events are seen makes a rule that fired five times in one message count
  // once.
  for (std::size_t i = 0; i < fired_.size(); ++i) {
    if (fired_[i]) ++messages_[i];
  }
}

std::vector<RuleCount> FiredRules::counts() const {
  std::vector<RuleCount> counts;
  counts.reserve(messages_.size());
  // `at` walks the slots through all three loops, so their order must match the layout that add()
  // uses.
  std::size_t at = 0;
  const std::string strip_key(setting_info(SettingKey::StripHeaders).key);
  const std::string map_key(setting_info(SettingKey::HostnameMap).key);
  for (const std::string& entry : settings_.strip_headers) {
    counts.push_back({strip_key + " entry \"" + entry + "\"", messages_[at++]});
  }
  for (const char* rule : {"the Received brand", "the Message-ID prefix", "the X-Mailer rule"}) {
    counts.push_back({rule, messages_[at++]});
  }
  for (const HostnamePair& pair : settings_.hostname_map) {
    counts.push_back({map_key + " pair \"" + pair.from + ":" + pair.to + "\"", messages_[at++]});
  }
  return counts;
}

std::vector<std::string> FiredRules::unfired() const {
  std::vector<std::string> unfired;
  for (RuleCount& count : counts()) {
    if (count.messages == 0) unfired.push_back(std::move(count.rule));
  }
  return unfired;
}

// All events are added as if from one message. That is enough here, since only zero or not zero
// matters.
std::vector<std::string> unfired_rules(std::span<const RuleEvent> events,
                                       const RewriteSettings& settings) {
  FiredRules fired(settings);
  fired.add(events);
  return fired.unfired();
}

}  // namespace qf::preview
