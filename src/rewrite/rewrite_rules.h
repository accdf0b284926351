// The rewrite rules: stripping configured headers, branding Received
// headers, the Message-ID prefix, the X-Mailer header and the host-name map.
// Pure: every change is returned as a RuleEvent, and message_log.h says
// how it is logged. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/rewrite/header_block.h"
#include "src/rewrite/hostname_search.h"
#include "src/rewrite/pattern_engine.h"
#include "src/settings/rewrite_settings.h"

namespace qf {

// The three compiled match patterns, owned by the caller, and the search
// over the host names. Building that search costs time in proportion to
// hostname_map, so a caller that rewrites message after message with the
// same settings builds it once and passes it here; without it, or when it
// was built over another list than the settings' hostname_map, each call
// builds its own. `lookahead`, when given over that same search and the
// block the records view, takes the first search of each header that no
// rule has changed, so that a run of headers without a host name costs one
// search; records handed over batch after batch should then come in the
// block's order.
struct RewritePatterns {
  const MatchPattern& received;
  const MatchPattern& message_id;
  const MatchPattern& x_mailer;
  const HostnameSearch* hostnames = nullptr;
  HostnameLookahead* lookahead = nullptr;
};

// The lower-case names of the headers the named rules take.
inline constexpr std::string_view kReceivedName = "received";
inline constexpr std::string_view kMessageIdName = "message-id";
inline constexpr std::string_view kXMailerName = "x-mailer";

// Which rule changed a header.
enum class RuleKind {
  StripHeader,      // its name starts with a strip_headers entry: removed
  BrandReceived,    // the product token in Received gave way to the brand
  MessageIdPrefix,  // the server's Message-ID prefix gave way to ours
  StripXMailer,     // an X-Mailer naming the server: removed
  ReplaceXMailer,   // an X-Mailer naming the server: given our value
  Hostname,         // an internal host name gave way to its public one
};

// Where a Hostname event's pair matched: the header's text as the pair
// found it (after the rules and pairs before it) and where each occurrence
// it replaced starts in that text, left to right.
struct HostnameMatches {
  std::string text;
  std::vector<std::size_t> offsets;

  friend bool operator==(const HostnameMatches&, const HostnameMatches&) = default;
};

// How much the events tell. The places of host names are kept only when
// asked for: a header may hold a great many of them, and the helper itself
// has no use for them.
enum class RuleDetail {
  None,                 // no events: the records' changes and their count only
  Changes,              // which rule changed which header
  WithHostnameMatches,  // and, for Hostname, the HostnameMatches
};

// One change a rule made to one header.
struct RuleEvent {
  RuleKind kind = RuleKind::StripHeader;
  std::size_t record = 0;         // position of the header in the block
  std::string header_name;        // its lower-case name
  std::size_t hostname_pair = 0;  // for Hostname: the pair's position in hostname_map
  std::optional<HostnameMatches> hostname_matches;  // for Hostname, when asked for

  // True when the header was removed rather than rewritten.
  bool removes() const { return kind == RuleKind::StripHeader || kind == RuleKind::StripXMailer; }

  friend bool operator==(const RuleEvent&, const RuleEvent&) = default;
};

struct RuleResult {
  std::size_t modification_count = 0;  // headers removed or replaced, each once
  std::vector<RuleEvent> events;       // in the order the rules fired
};

// The new texts of the headers would take more than the room the caller
// gave them.
struct RoomExceeded {
  friend bool operator==(const RoomExceeded&, const RoomExceeded&) = default;
};

// Why the rules stopped before the last header: a search that ended in an
// error (a limit of the engine, say), or headers grown past their room.
using RuleError = std::variant<MatchError, RoomExceeded>;

// Applies the rules to every record in order, setting `removed` or
// `replacement`, and returns what was changed, told as `detail` asks. A
// search that ends in an error is never taken for "no match": the error
// is returned, and the records are then half done and must not be
// written back.
//
// `room` is what the records may take when written back, each kept one
// with its CR LF: a rule that would build a text past it stops the call
// with RoomExceeded before the text is longer than the room, so a map that
// makes text grow builds no more than that. A header that no rule changes
// takes its room too, but never stops the call by itself.
//
// The host-name pairs come last, in their order: each replaces every
// non-overlapping occurrence of its `from`, left to right, in the text as
// the rules and pairs before it left it, and is not searched for again in
// what it put in; letter case counts.
[[nodiscard]] std::expected<RuleResult, RuleError> apply_rewrite_rules(
    std::vector<HeaderRecord>& records, const RewriteSettings& settings,
    const RewritePatterns& patterns, RuleDetail detail = RuleDetail::Changes,
    std::size_t room = SIZE_MAX);

// The rules applied header by header, for a caller that walks a block
// itself: apply_rewrite_rules over one run, which keeps the room, the
// texts the rules write and the events from header to header. Not
// thread-safe; it must not outlive the settings and patterns it was given.
class RuleRun {
 public:
  RuleRun(const RewriteSettings& settings, const RewritePatterns& patterns, RuleDetail detail,
          std::size_t room);
  RuleRun(const RuleRun&) = delete;  // hostnames_ may point into it
  RuleRun& operator=(const RuleRun&) = delete;

  // Applies the rules to `record`, the header at `index` of the block,
  // which is then removed, replaced or left as it was; as
  // apply_rewrite_rules does for one record.
  [[nodiscard]] std::expected<void, RuleError> apply(HeaderRecord& record, std::size_t index);

  // What the rules do to a header, as far as its own bytes tell.
  enum class Verdict {
    Kept,         // no rule changes it
    Removed,      // a strip_headers entry begins its name
    NeedsRecord,  // told only by apply(), on a record of it
  };
  // What the rules do to the header at `span` of `block`, the header at
  // `index`, told without a record where its bytes tell it cheaply: a
  // name of ASCII and no host name in its text. Kept and Removed are
  // counted (and noted) as apply() would have; NeedsRecord, also for a
  // header this cannot tell about cheaply (one folded with an LF alone,
  // or named beyond ASCII), leaves it to apply().
  Verdict verdict_without_record(std::string_view block, const HeaderSpan& span,
                                 std::size_t index);

  // What was changed since the last call.
  RuleResult take_result() { return std::exchange(result_, {}); }

  // The bytes the headers kept so far take in the new block, each with its
  // CR LF: what the room given has lost to them.
  std::size_t used() const { return used_; }

 private:
  // The header's text while the rules work on it: a view of raw until a
  // rule changes it, so a header that no rule touches is never copied.
  struct Working {
    std::optional<std::string> text;
    bool fired = false;
  };

  // The rule a header's name gives it, if any: `starts_with(name, lower)`
  // tells whether the name, its capitals lowered, starts with `lower`.
  enum class NameRule { None, Strip, Received, MessageId, XMailer };
  template <typename StartsWith>
  NameRule rule_for_name(std::string_view name, StartsWith starts_with) const;

  const HostnameSearch* hostname_search_for(const RewriteSettings& settings,
                                            const RewritePatterns& patterns);
  void note(RuleKind kind, std::string_view name, std::size_t index, std::size_t pair = 0);
  void remove(HeaderRecord& record, std::size_t index, RuleKind kind);
  std::size_t text_room() const;
  // Whether the search (through the lookahead where it serves) finds a
  // host name in `text`, a header no rule has changed.
  std::optional<HostnameHit> first_hostname(std::string_view text);

  // The Received and Message-ID rules: every match of `pattern` gives way
  // to `replacement`.
  std::expected<void, RuleError> replace_matches(const HeaderRecord& record, std::size_t index,
                                                 const MatchPattern& pattern,
                                                 std::string_view replacement, RuleKind kind,
                                                 Working& working);
  // The X-Mailer rule; true when it removed the header.
  std::expected<bool, RuleError> x_mailer(HeaderRecord& record, std::size_t index,
                                          Working& working);
  std::expected<void, RuleError> hostnames(const HeaderRecord& record, std::size_t index,
                                           Working& working);

  const RewriteSettings& settings_;
  const RewritePatterns& patterns_;
  const RuleDetail detail_;
  const std::size_t room_;
  std::size_t used_ = 0;  // of room_, by the records so far
  const std::string brand_replacement_;
  const std::string message_id_replacement_;
  std::optional<HostnameSearch> own_search_;
  const HostnameSearch* const hostnames_;
  RuleResult result_;
};

// The texts the rules write into headers, for a tool that shows them:
// what the product token of a Received header becomes ("(" brand ")"),
// what a Message-ID then starts with ("<" prefix), and a replaced
// X-Mailer header ("X-Mailer: " value).
std::string received_brand_text(std::string_view brand_name);
std::string message_id_start_text(std::string_view messageid_prefix);
std::string x_mailer_header_text(std::string_view xmailer_replacement);

// Appends `replacement` to `out` with its group references expanded against
// `groups` (groups[0] is the whole match; an empty view with a null data
// pointer is a group that did not take part): "$$" is a "$"; "$name" or
// "${name}" refers to a group by number (all digits) or by name; an unknown
// group inserts nothing; a "$" without a valid reference stays literal.
void expand_replacement(std::string_view replacement, const MatchPattern& pattern,
                        std::span<const std::string_view> groups, std::string& out);

}  // namespace qf
