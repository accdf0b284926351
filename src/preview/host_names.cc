#include "src/preview/host_names.h"

#include <set>
#include <tuple>

#include "src/preview/rule_events.h"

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
  if (!continues_left(text, begin) && !continues_right(text, end)) return std::nullopt;
  while (continues_left(text, begin)) --begin;
  while (continues_right(text, end)) ++end;
  return text.substr(begin, end - begin);
}

std::vector<PartialHostMatch> find_partial_host_matches(std::string_view text,
                                                        std::span<const HostnamePair> pairs) {
  std::vector<PartialHostMatch> matches;
  std::string working(text);
  for (std::size_t index = 0; index < pairs.size(); ++index) {
    const HostnamePair& pair = pairs[index];
    std::size_t found = working.find(pair.from);
    if (pair.from.empty() || found == std::string::npos) continue;
    std::string replaced;
    std::size_t copied = 0;
    for (; found != std::string::npos; found = working.find(pair.from, copied)) {
      if (auto host = longer_host_name(working, found, found + pair.from.size())) {
        matches.push_back({index, std::string(*host)});
      }
      replaced.append(working, copied, found - copied);
      replaced += pair.to;
      copied = found + pair.from.size();
    }
    replaced.append(working, copied);
    working = std::move(replaced);
  }
  return matches;
}

std::vector<std::string> host_name_warnings(std::span<const HeaderRecord> before,
                                            std::span<const RuleEvent> events,
                                            const RewriteSettings& settings) {
  std::set<std::size_t> new_xmailer;
  for (const RuleEvent& event : events) {
    if (event.kind == RuleKind::ReplaceXMailer) new_xmailer.insert(event.record);
  }
  std::set<std::tuple<std::size_t, std::string, std::string>> seen;
  std::vector<std::string> warnings;
  for (const auto& [index, pairs] : hostname_pairs_by_record(events)) {
    if (index >= before.size()) continue;
    const HeaderRecord& record = before[index];
    const std::string text = new_xmailer.contains(index)
                                 ? "X-Mailer: " + settings.xmailer_replacement
                                 : std::string(record.raw);
    for (const PartialHostMatch& match : find_partial_host_matches(text, settings.hostname_map)) {
      if (!pairs.contains(match.pair_index) ||
          !seen.emplace(match.pair_index, match.host_name, record.name).second) {
        continue;
      }
      const HostnamePair& pair = settings.hostname_map[match.pair_index];
      warnings.push_back("hostname_map pair \"" + pair.from + ":" + pair.to +
                         "\" matched only part of the host name \"" + match.host_name + "\" in " +
                         record.name);
    }
  }
  return warnings;
}

}  // namespace qf::preview
