#include "src/rewrite/header_block.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "shared/src/text/text.h"

namespace qf {
namespace {

constexpr std::string_view kLineJoin = "\r\n";

}  // namespace

// A header begins at the start of the block and after each LF that is
// followed by neither a space nor a TAB. Counted in runs short enough for
// a byte-sized counter, which compilers turn into wide vector compares.
std::size_t count_headers(std::string_view block) {
  if (block.empty()) return 0;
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

std::optional<HeaderSpan> HeaderCursor::next() {
  if (line_start_ >= block_.size()) return std::nullopt;
  HeaderSpan span{.begin = line_start_};
  // One line per turn; the header goes on while the line after it starts
  // with a space or a TAB.
  while (true) {
    const std::size_t lf = block_.find('\n', line_start_);
    if (lf == std::string_view::npos) {
      span.end = line_start_ = block_.size();  // last line, no LF after it
      return span;
    }
    const bool crlf = lf > line_start_ && block_[lf - 1] == '\r';
    span.end = crlf ? lf - 1 : lf;
    line_start_ = lf + 1;
    if (line_start_ >= block_.size() ||
        (block_[line_start_] != ' ' && block_[line_start_] != '\t')) {
      return span;
    }
    if (!crlf) ++span.lf_breaks;
  }
}

char* write_joined(std::string_view block, const HeaderSpan& span, char* out) {
  const std::string_view text = block.substr(span.begin, span.end - span.begin);
  if (span.lf_breaks == 0) {
    std::memmove(out, text.data(), text.size());
    return out + text.size();
  }
  std::size_t copied_to = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos;
       lf = text.find('\n', lf + 1)) {
    if (lf > 0 && text[lf - 1] == '\r') continue;
    std::memmove(out, text.data() + copied_to, lf - copied_to);
    out += lf - copied_to;
    std::memcpy(out, kLineJoin.data(), kLineJoin.size());
    out += kLineJoin.size();
    copied_to = lf + 1;
  }
  std::memmove(out, text.data() + copied_to, text.size() - copied_to);
  return out + (text.size() - copied_to);
}

// Joining the lines with CR LF gives the block's own text except where a
// break is an LF alone, so only a header with such breaks is rebuilt; any
// other is the block's own text, however many lines it has. The name is
// looked for in the whole text, so a ':' on a continuation line still
// ends it.
void set_header_record(HeaderRecord& record, std::string_view block, const HeaderSpan& span) {
  record.replacement.reset();
  record.removed = false;
  if (span.lf_breaks == 0) {
    record.joined.reset();
    record.raw = block.substr(span.begin, span.end - span.begin);
  } else {
    auto joined = std::make_shared<std::string>();
    // The operation may be handed more room than asked for; the size is
    // what was written.
    joined->resize_and_overwrite(joined_size(span), [&](char* out, std::size_t) {
      return static_cast<std::size_t>(write_joined(block, span, out) - out);
    });
    record.raw = *joined;
    record.joined = std::move(joined);
  }
  record.name = to_lower(trim_white_space(record.raw.substr(0, record.raw.find(':'))));
}

std::vector<HeaderRecord> parse_header_block(std::string_view block) {
  std::vector<HeaderRecord> records;
  if (block.empty()) return records;
  // Allocated once, and no larger than needed even for a header folded
  // over thousands of lines.
  records.reserve(count_headers(block));
  HeaderCursor cursor(block);
  while (const std::optional<HeaderSpan> span = cursor.next()) {
    // Made in its place in the list, so its name is not moved once more.
    set_header_record(records.emplace_back(), block, *span);
  }
  return records;
}

}  // namespace qf
