/*
 * Widens a matched stretch of text to the host name around it and turns the widened matches into
 * warnings. The two border checks look at most two characters past an end, and longer_host_name
 * repeats them one step at a time. host_name_warnings feeds it the offsets recorded in each
 * hostname event and uses a set to report a repeated finding once.
 */
#include "src/preview/host_names.h"

#include <set>
#include <tuple>

namespace qf::preview {
namespace {

// True when the host name goes on to the left of text[at].
bool continues_left(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  if (is_host_name_char(text[at - 1])) return true;
  return text[at - 1] == '.' && at >= 2 && is_host_name_char(text[at - 2]);
}

// True when the host name goes on from text[at] onwards.
bool continues_right(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  if (is_host_name_char(text[at])) return true;
  return text[at] == '.' && at + 1 < text.size() && is_host_name_char(text[at + 1]);
}

}  // namespace

bool is_host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::optional<std::string_view> longer_host_name(std::string_view text, std::size_t begin,
                                                 std::size_t end) {
  // A dot is stepped over only when a host-name character lies beyond it, so the result never
  // gains a dot at its outer edge. For "corp.internal" in "relay.corp.internal", begin goes from 6
  // over the dot at 5 down to 0.
  if (!continues_left(text, begin) && !continues_right(text, end)) return std::nullopt;
  while (continues_left(text, begin)) --begin;
  while (continues_right(text, end)) ++end;
  return text.substr(begin, end - begin);
}

std::vector<Problem> host_name_warnings(std::span<const RuleEvent> events,
                                        const RewriteSettings& settings) {
  // Holds pair position, host name and header name, so the same host name in another header still
  // gets its own warning.
  std::set<std::tuple<std::size_t, std::string, std::string>> seen;
  std::vector<Problem> warnings;
  for (const RuleEvent& event : events) {
    if (event.kind != RuleKind::Hostname || !event.hostname_matches ||
        event.hostname_pair >= settings.hostname_map.size()) {
      continue;
    }
    const HostnamePair& pair = settings.hostname_map[event.hostname_pair];
    const std::string_view text = event.hostname_matches->text;
    for (const std::size_t offset : event.hostname_matches->offsets) {
      // Subtracting only after the offset is known to lie within the text keeps the unsigned
      // difference from wrapping round.
      if (offset > text.size() || pair.from.size() > text.size() - offset) continue;
      const auto host = longer_host_name(text, offset, offset + pair.from.size());
      if (!host || !seen.emplace(event.hostname_pair, *host, event.header_name).second) continue;
      const std::string named_pair = "hostname_map pair \"" + pair.from + ":" + pair.to + "\"";
      warnings.push_back({named_pair + " matched only part of the host name \"" +
                              std::string(*host) + "\" in " + event.header_name,
                          named_pair + " matched only part of a longer host name",
                          std::string(*host)});
    }
  }
  return warnings;
}

}  // namespace qf::preview
