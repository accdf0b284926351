// What a rewrite leaves behind: the internal host names of hostname_map and
// the mail server's own traces (its product token, its Message-ID prefix,
// an X-Mailer or a header name that names it) still in a header block as
// the helper would deliver it, each with why no rule reached it. The
// searches are the rules' own: the host names as the host-name rule looks
// for them (literally, letter case counting), the traces with the built-in
// match patterns. Pure; safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/rewrite/header_block.h"
#include "src/rewrite/pattern_engine.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/settings/rewrite_settings.h"

namespace qf::preview {

// What was left.
enum class TraceKind : std::uint8_t {
  InternalName,     // the `from` of a pair
  ProductToken,     // what the Received rule replaces
  MessageIdPrefix,  // what the Message-ID rule replaces
  XMailer,          // an X-Mailer header that names the server
  ServerHeader,     // a header whose name names the server
};

// Why no rule reached it.
enum class WhyLeft : std::uint8_t {
  PublicNameIsInternal,  // a pair's public name (`pair`) put it in
  SettingPutsItIn,       // the text a setting puts in (`setting`) holds it
  Folded,                // it is split over two lines, where no search matches it
  NoRuleForHeader,       // the rule for it looks at other headers only
  NotInStripHeaders,     // no strip_headers entry is a prefix of the name
  Unknown,               // none of the above
};

// One trace in one header.
struct TraceLeft {
  TraceKind kind = TraceKind::InternalName;
  std::string header;  // the header's lower-case name
  std::string text;    // what is left: the name, the token or the header name
  WhyLeft why = WhyLeft::Unknown;
  std::optional<std::size_t> pair;  // the pair of hostname_map it is about
  std::string setting;              // the key, for SettingPutsItIn

  friend bool operator==(const TraceLeft&, const TraceLeft&) = default;
};

// Returns every trace left in `delivered`, the headers of a block as the
// helper writes it back (or leaves it, when no rule fired), in header
// order, each text once per header. Fails only when a pattern search does.
// REQUIRES: the records' raw texts are UTF-8, and `patterns` are the
// built-in patterns; `patterns.hostnames`, when given, was built over
// settings.hostname_map.
[[nodiscard]] std::expected<std::vector<TraceLeft>, MatchError> find_traces_left(
    std::span<const HeaderRecord> delivered, const RewriteSettings& settings,
    const RewritePatterns& patterns);

// Returns what `trace` leaves, the same for every header and message that
// has it, for a summary to group by: e.g. "left in the delivered headers:
// the internal name mx1.corp".
std::string trace_group(const TraceLeft& trace);

// Returns the warning for `trace`: the header, what is left and why, e.g.
// "received still holds the internal name mx1.corp: the public name of the
// pair ws12.corp:mx1.corp is itself internal".
// REQUIRES: a `pair` the trace names is in settings.hostname_map.
std::string describe_trace(const TraceLeft& trace, const RewriteSettings& settings);

}  // namespace qf::preview
