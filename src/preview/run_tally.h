// What a preview counts over all its messages, in memory that does not
// grow with their number: the totals, each kind of problem with how many
// messages have it and the first few by name, and which configured rules
// fired at all (rule_events.h). Runs on one thread.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/preview/message_preview.h"
#include "src/preview/problem.h"

namespace qf::preview {

// How many messages the summary names for each kind.
inline constexpr std::size_t kSummaryExamples = 3;
// How many kinds the summary shows; the rest are counted.
inline constexpr std::size_t kSummaryKinds = 20;
// How many distinct kinds a tally keeps at most; messages of kinds met
// after that are counted together, so a hostile folder cannot make the
// tally grow with the number of its messages.
inline constexpr std::size_t kTalliedKinds = 1000;

struct MessageTotals {
  std::size_t messages = 0;
  std::size_t changed = 0;
  std::size_t unchanged = 0;
  std::size_t failed = 0;
  std::size_t headers = 0;  // headers the rules counted as changed
  std::size_t removed = 0;
  std::size_t rewritten = 0;
  std::size_t warnings = 0;
  std::size_t warned = 0;  // messages with at least one warning

  // Counts `message` in.
  void add(const MessageReport& message);
};

// One kind of problem and the messages that have it.
struct KindCount {
  std::string kind;
  std::size_t messages = 0;
  std::vector<std::string> examples;  // the first kSummaryExamples message names
  // The first kSummaryExamples distinct details of its problems, and
  // whether there were others.
  std::vector<std::string> details;
  bool more_details = false;
};

// The kinds of the problems of all messages, each message counted once
// per kind.
class KindTally {
 public:
  // Counts the problems of the message `name`.
  void add(std::string_view name, std::span<const Problem> problems);

  // Returns every kind, most messages first and in the order first met
  // among equals.
  std::vector<KindCount> sorted() const;

  // Messages whose kinds were met after kTalliedKinds others, and how many
  // such kinds there were at least (each counted once per message).
  std::size_t untallied_messages() const { return untallied_messages_; }

 private:
  std::vector<KindCount> kinds_;
  std::map<std::string, std::size_t, std::less<>> index_;  // kind to its place in kinds_
  std::size_t untallied_messages_ = 0;
};

}  // namespace qf::preview
