// Reading the rule events of a rewrite for the preview's report: what was
// done to the headers of each name, how many headers were removed and how
// many given a new text, and which configured rules fired in no message at
// all. Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "src/rewrite/rewrite_rules.h"
#include "src/settings/rewrite_settings.h"

namespace qf::preview {

// What the rules did to the headers of one name.
struct HeaderChange {
  bool removed = false;    // at least one header of the name was removed
  bool rewritten = false;  // at least one was given a new text

  friend bool operator==(const HeaderChange&, const HeaderChange&) = default;
};

// Lower-case header name to what was done to headers of that name.
using HeaderChanges = std::map<std::string, HeaderChange, std::less<>>;

// Returns the names that `events` changed, each with what was done to it.
HeaderChanges changes_by_name(std::span<const RuleEvent> events);

struct ChangeCounts {
  std::size_t removed = 0;    // headers removed
  std::size_t rewritten = 0;  // headers given a new text, however many rules did it

  friend bool operator==(const ChangeCounts&, const ChangeCounts&) = default;
};

// Returns how many headers `events` removed and how many it rewrote; a
// header counts once, whatever number of events name it.
ChangeCounts count_changes(std::span<const RuleEvent> events);

// A configured rule and the number of messages it changed.
struct RuleCount {
  std::string rule;  // "strip_headers entry \"x-foo-\"", "the Received brand", ...
  std::size_t messages = 0;

  friend bool operator==(const RuleCount&, const RuleCount&) = default;
};

// How many messages each configured rule changed, counted message by
// message; its memory is that of the settings.
class FiredRules {
 public:
  explicit FiredRules(const RewriteSettings& settings);

  // Counts what `events` (those of one message) show firing, each rule
  // once.
  void add(std::span<const RuleEvent> events);

  // Returns every configured rule with its count, in this order: each
  // strip_headers entry ("strip_headers entry \"x-foo-\"", counted for a
  // message when it begins the name of a removed header), the Received
  // brand, the Message-ID prefix, the X-Mailer rule, then each
  // hostname_map pair ("hostname_map pair \"from:to\"").
  std::vector<RuleCount> counts() const;

  // Returns the rules of counts() that changed no message, in that order.
  std::vector<std::string> unfired() const;

 private:
  enum Builtin : std::size_t { kBrand, kMessageId, kXMailer, kBuiltins };

  const RewriteSettings& settings_;
  // strip_headers entries, then the built-in rules, then the pairs.
  std::vector<std::size_t> messages_;
  std::vector<bool> fired_;  // in the message being added
};

// Returns the configured rules that no event of `events` shows firing, as
// FiredRules::unfired does.
std::vector<std::string> unfired_rules(std::span<const RuleEvent> events,
                                       const RewriteSettings& settings);

}  // namespace qf::preview
