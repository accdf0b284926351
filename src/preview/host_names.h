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

#include "src/preview/problem.h"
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

// Returns one warning per pair, longer host name and header name for the
// occurrences of `events` (those of one message, with their
// HostnameMatches) that were only part of a longer host name in the text
// as the pair found them, in the order of the events: the text names the
// pair, the host name and the header; the kind is the pair's, the host
// name its detail. Hostname events without their matches are passed over.
std::vector<Problem> host_name_warnings(std::span<const RuleEvent> events,
                                        const RewriteSettings& settings);

}  // namespace qf::preview
