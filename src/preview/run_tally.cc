/*
 * Adds message reports to running totals and groups their problems by kind, up to a fixed number
 * of kinds. The index and the vector of kinds grow together, and an index entry is a position in
 * that vector, so the vector must not be reordered: sorting works on a copy.
 */
#include "src/preview/run_tally.h"

#include <algorithm>

namespace qf::preview {

void MessageTotals::add(const MessageReport& message) {
  ++messages;
  switch (message.status) {
    case MessageStatus::Changed: ++changed; break;
    case MessageStatus::Unchanged: ++unchanged; break;
    case MessageStatus::Failed: ++failed; break;
  }
  headers += message.changed;
  removed += message.removed;
  rewritten += message.rewritten;
  warnings += message.warnings.size();
  if (!message.warnings.empty()) ++warned;
}

void KindTally::add(std::string_view name, std::span<const Problem> problems) {
  bool untallied = false;
  std::vector<std::size_t> counted;  // the kinds this message was counted in
  for (const Problem& problem : problems) {
    auto at = index_.find(problem.kind);
    if (at == index_.end()) {
      if (kinds_.size() == kTalliedKinds) {
        untallied = true;
        continue;
      }
      // The size is read before the push below, so it is the new kind's position.
      at = index_.emplace(problem.kind, kinds_.size()).first;
      kinds_.push_back({problem.kind, 0, {}, {}, false});
    }
    KindCount& kind = kinds_[at->second];
    // Details are gathered before repeats are skipped, so a message's second problem of one kind
    // can still add a detail.
    if (!problem.detail.empty() &&
        std::find(kind.details.begin(), kind.details.end(), problem.detail) == kind.details.end()) {
      if (kind.details.size() < kSummaryExamples) {
        kind.details.push_back(problem.detail);
      } else {
        kind.more_details = true;
      }
    }
    if (std::find(counted.begin(), counted.end(), at->second) != counted.end()) continue;
    counted.push_back(at->second);
    ++kind.messages;
    if (kind.examples.size() < kSummaryExamples) kind.examples.emplace_back(name);
  }
  if (untallied) ++untallied_messages_;
}

std::vector<KindCount> KindTally::sorted() const {
  std::vector<KindCount> kinds = kinds_;
  std::stable_sort(kinds.begin(), kinds.end(), [](const KindCount& a, const KindCount& b) {
    return a.messages > b.messages;
  });
  return kinds;
}

}  // namespace qf::preview
