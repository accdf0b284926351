#include "rewrite/header_block.h"

#include <algorithm>
#include <cstddef>

#include "text/text.h"

namespace qf {
namespace {

constexpr std::string_view kLineJoin = "\r\n";

bool is_continuation(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// An upper bound on the number of records, so the list is allocated once:
// every record but a leading one begins right after an LF.
std::size_t max_record_count(std::string_view block) {
  return 1 + static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
}

// Makes one record from the lines of a header. The name is looked for in
// the whole joined text, so a ':' on a continuation line still ends it.
HeaderRecord make_record(const std::vector<std::string_view>& lines) {
  std::size_t size = kLineJoin.size() * (lines.size() - 1);
  for (std::string_view line : lines) size += line.size();

  HeaderRecord record;
  record.raw.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) record.raw += kLineJoin;
    record.raw += lines[i];
  }
  const std::string_view raw = record.raw;
  record.name = to_lower(trim_white_space(raw.substr(0, raw.find(':'))));
  return record;
}

}  // namespace

std::vector<HeaderRecord> parse_header_block(std::string_view block) {
  std::vector<HeaderRecord> records;
  if (block.empty()) return records;
  records.reserve(max_record_count(block));

  // The lines of the header being collected; reused so a long run of
  // headers costs no allocation per header.
  std::vector<std::string_view> group;
  std::size_t line_start = 0;
  while (line_start < block.size()) {
    std::size_t line_end = block.find('\n', line_start);
    std::size_t next_start = line_end + 1;
    if (line_end == std::string_view::npos) {
      line_end = next_start = block.size();  // last line, no LF after it
    } else if (line_end > line_start && block[line_end - 1] == '\r') {
      --line_end;  // only the CR right before an LF belongs to the terminator
    }
    const std::string_view line = block.substr(line_start, line_end - line_start);
    if (!is_continuation(line) && !group.empty()) {
      records.push_back(make_record(group));
      group.clear();
    }
    group.push_back(line);
    line_start = next_start;
  }
  if (!group.empty()) records.push_back(make_record(group));
  return records;
}

}  // namespace qf
