#include "src/rewrite/header_block.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "shared/src/text/text.h"

namespace qf {
namespace {

constexpr std::string_view kLineJoin = "\r\n";

bool is_continuation(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// An upper bound on the number of records, so the list is allocated once
// and no larger than needed even for a header folded over thousands of
// lines: a record begins at the start of the block and after each LF that
// is followed by neither a space nor a TAB. Counted in runs short enough for
// a byte-sized counter, which compilers turn into wide vector compares.
std::size_t max_record_count(std::string_view block) {
  constexpr std::size_t kRun = 255;
  std::size_t count = 1;
  const std::size_t last = block.size() - 1;  // an LF here starts no line
  for (std::size_t run_start = 0; run_start < last; run_start += kRun) {
    const std::size_t run_end = std::min(last, run_start + kRun);
    unsigned char in_run = 0;
    for (std::size_t i = run_start; i < run_end; ++i) {
      const char next = block[i + 1];
      in_run += static_cast<unsigned char>((block[i] == '\n') & (next != ' ') & (next != '\t'));
    }
    count += in_run;
  }
  return count;
}

// Makes one record from `text`, the header's lines as they stand in the
// block together with the line breaks between them. Joining the lines with
// CR LF gives the same text except where a break is an LF alone, so only a
// header with such breaks (`lf_breaks` of them) is rebuilt; any other is
// the block's own text, however many lines it has. The name is looked for
// in the whole text, so a ':' on a continuation line still ends it.
// The record is made in its place in the list, so its name is not moved
// once more after it is made.
void add_record(std::vector<HeaderRecord>& records, std::string_view text, std::size_t lf_breaks) {
  HeaderRecord& record = records.emplace_back();
  if (lf_breaks == 0) {
    record.raw = text;
  } else {
    auto joined = std::make_shared<std::string>();
    joined->reserve(text.size() + lf_breaks);
    std::size_t copied_to = 0;
    for (std::size_t lf = text.find('\n'); lf != std::string_view::npos;
         lf = text.find('\n', lf + 1)) {
      if (lf > 0 && text[lf - 1] == '\r') continue;
      joined->append(text.substr(copied_to, lf - copied_to));
      joined->append(kLineJoin);
      copied_to = lf + 1;
    }
    joined->append(text.substr(copied_to));
    record.raw = *joined;
    record.joined = std::move(joined);
  }
  record.name = to_lower(trim_white_space(record.raw.substr(0, record.raw.find(':'))));
}

}  // namespace

std::vector<HeaderRecord> parse_header_block(std::string_view block) {
  std::vector<HeaderRecord> records;
  if (block.empty()) return records;
  records.reserve(max_record_count(block));

  // The header being collected is the span of the block from the start of
  // its first line to the end of its last line (before that line's
  // terminator), plus the number of LF-alone breaks inside it.
  bool collecting = false;
  std::size_t group_start = 0;
  std::size_t group_end = 0;
  std::size_t lf_breaks = 0;
  bool last_line_ended_in_lf = false;  // by an LF without a CR before it
  std::size_t line_start = 0;
  while (line_start < block.size()) {
    std::size_t line_end = block.find('\n', line_start);
    std::size_t next_start = line_end + 1;
    bool ends_in_lf = true;
    if (line_end == std::string_view::npos) {
      line_end = next_start = block.size();  // last line, no LF after it
      ends_in_lf = false;
    } else if (line_end > line_start && block[line_end - 1] == '\r') {
      --line_end;  // only the CR right before an LF belongs to the terminator
      ends_in_lf = false;
    }
    const std::string_view line = block.substr(line_start, line_end - line_start);
    if (collecting && is_continuation(line)) {
      if (last_line_ended_in_lf) ++lf_breaks;
    } else {
      if (collecting) {
        add_record(records, block.substr(group_start, group_end - group_start), lf_breaks);
      }
      collecting = true;
      group_start = line_start;
      lf_breaks = 0;
    }
    group_end = line_end;
    last_line_ended_in_lf = ends_in_lf;
    line_start = next_start;
  }
  if (collecting) {
    add_record(records, block.substr(group_start, group_end - group_start), lf_breaks);
  }
  return records;
}

}  // namespace qf
