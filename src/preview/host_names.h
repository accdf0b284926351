// Finding where a hostname_map pair hits only part of a longer host name,
// such as "mail.int" inside "mail.internal.example" or "corp.internal"
// inside "client17.corp.internal". Pure functions; safe to call from any
// thread.
//
// The text around a match decides. The host name goes on past one end of
// the match when the character next to that end is a host-name character
// (A-Z, a-z, 0-9 or "-"), or is a "." with a host-name character beyond
// it. Anything else ends the host name: the ends of the text, blanks, "@",
// brackets, other punctuation, a "." that ends a sentence ("... mail.int.
// "), and every byte of a non-ASCII character. A match is part of a longer
// host name when the host name goes on past either end.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/rewrite/header_block.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/settings/rewrite_settings.h"

namespace qf::preview {

// True for A-Z, a-z, 0-9 and "-".
bool is_host_name_char(char c);

// Returns the whole host name around text[begin, end) when the host name
// goes on past either end of that stretch, else nothing. The view points
// into `text`. REQUIRES: begin <= end <= text.size().
std::optional<std::string_view> longer_host_name(std::string_view text, std::size_t begin,
                                                 std::size_t end);

struct PartialHostMatch {
  std::size_t pair_index = 0;  // position of the pair in the list given
  std::string host_name;       // the longer host name, as the pair found it

  friend bool operator==(const PartialHostMatch&, const PartialHostMatch&) = default;
};

// Replays the host-name replacements of `pairs` over `text` the way the
// helper makes them (each pair in order replaces every non-overlapping
// occurrence of `from`, left to right, with `to`, and sees the text as the
// pairs before it left it) and returns each occurrence that was only part
// of a longer host name, in the order met.
std::vector<PartialHostMatch> find_partial_host_matches(std::string_view text,
                                                        std::span<const HostnamePair> pairs);

// Returns one warning per pair, longer host name and header name for the
// headers of `before` (as they were, in the order the rules saw them) that
// a Hostname event of `events` names, counting only the pairs of that
// header's events. The replay starts from each header's text as it was,
// or for an X-Mailer header given a new value, from its new text; the
// Received and Message-ID rewrites that come before the host names touch
// no host name and are not replayed. Events naming a header that `before`
// does not hold are passed over.
std::vector<std::string> host_name_warnings(std::span<const HeaderRecord> before,
                                            std::span<const RuleEvent> events,
                                            const RewriteSettings& settings);

}  // namespace qf::preview
