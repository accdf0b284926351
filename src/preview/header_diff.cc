/*
 * Turns two header blocks into the text of a unified diff in three stages that a caller chains:
 * diff_headers, then make_hunks on its lines, then render_unified_diff on the hunks. The
 * comparison works on whole headers and yields steps that are indices into the two blocks; only
 * afterwards are the headers split into physical lines, which is what keeps a folded header in one
 * piece. Hunks count physical lines, not headers. The stages share no state, and text is escaped
 * only in the last one.
 */
#include "src/preview/header_diff.h"

#include <algorithm>
#include <cstdint>

#include "shared/src/text/text.h"

namespace qf::preview {
namespace {

// Only this pair splits a header into lines; a lone CR or LF stays inside the line's text.
constexpr std::string_view kLineJoin = "\r\n";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

enum class Step { Keep, Remove, Add };

struct EditStep {
  Step step;
  std::size_t index;  // into `before` for Keep and Remove, into `after` for Add
};

// The headers left between the common head and tail of both blocks.
struct Middle {
  std::span<const std::string> before;
  std::span<const std::string> after;
  // Added to a position in the spans, these give back an index into the whole block, which is what
  // EditStep holds.
  std::size_t before_offset;
  std::size_t after_offset;
};

// Appends at least one line, even for an empty header, so every header shows up in the diff. "A:
// 1\r\n\tb" gives "A: 1" and "\tb", both with the same mark.
void append_lines(std::vector<DiffLine>& out, DiffMark mark, std::string_view raw) {
  for (;;) {
    const std::size_t end = raw.find(kLineJoin);
    out.push_back({mark, std::string(raw.substr(0, end))});
    if (end == std::string_view::npos) return;
    raw.remove_prefix(end + kLineJoin.size());
  }
}

// Divides instead of multiplying, so huge blocks cannot overflow the product. With 3 rows and 3
// columns a limit of 9 fits (3 <= 9 / 3) and 8 does not (8 / 3 is 2). No rows means nothing to
// compare and would divide by zero, hence the first test.
bool fits(std::size_t rows, std::size_t columns, std::size_t max_cells) {
  return rows == 0 || columns <= max_cells / rows;
}

// Shortest edit script of the middle part from a table of the longest
// common subsequence of every pair of suffixes.
void shortest_script(const Middle& middle, std::vector<EditStep>& script) {
  const std::size_t rows = middle.before.size();
  const std::size_t columns = middle.after.size();
  const std::size_t width = columns + 1;
  // The extra row and column stand for the empty suffixes and stay 0, so the loops below need no
  // special case at the edges.
  std::vector<std::uint32_t> common((rows + 1) * width, 0);
  // Runs backwards because each cell reads the row below it and the cell to its right, which must
  // be filled first.
  for (std::size_t i = rows; i-- > 0;) {
    for (std::size_t j = columns; j-- > 0;) {
      common[i * width + j] =
          middle.before[i] == middle.after[j]
              ? common[(i + 1) * width + j + 1] + 1
              : std::max(common[(i + 1) * width + j], common[i * width + j + 1]);
    }
  }
  // Walks forward, dropping whichever header leaves the longer common part. For D B C against B C
  // D, removing D leaves 2 in common and adding B first leaves 1, so D is removed, B and C are
  // kept and D is added at the end.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < rows && j < columns) {
    if (middle.before[i] == middle.after[j]) {
      script.push_back({Step::Keep, middle.before_offset + i});
      ++i;
      ++j;
    } else if (common[(i + 1) * width + j] >= common[i * width + j + 1]) {
      // Removals before additions, so a changed header reads old, then new.
      script.push_back({Step::Remove, middle.before_offset + i++});
    } else {
      script.push_back({Step::Add, middle.after_offset + j++});
    }
  }
  // The walk stops when one side runs out, so at most one of these two loops has anything left to
  // do.
  for (; i < rows; ++i) script.push_back({Step::Remove, middle.before_offset + i});
  for (; j < columns; ++j) script.push_back({Step::Add, middle.after_offset + j});
}

// Emits steps in block order: common head, middle, common tail. Keep steps index `before`, also in
// the tail, where the same header may have another index in `after`.
std::vector<EditStep> edit_script(std::span<const std::string> before,
                                  std::span<const std::string> after, std::size_t max_cells) {
  std::size_t head = 0;
  while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
  // Counts only headers the head has not claimed. For {A} against {A, A} the head takes the single
  // A, the tail stays 0 and the second A becomes an addition; without the bound, A would be
  // counted twice and the subspan sizes below would wrap round.
  std::size_t tail = 0;
  while (tail < before.size() - head && tail < after.size() - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
    ++tail;
  }

  std::vector<EditStep> script;
  for (std::size_t i = 0; i < head; ++i) script.push_back({Step::Keep, i});
  const Middle middle{before.subspan(head, before.size() - head - tail),
                      after.subspan(head, after.size() - head - tail), head, head};
  if (fits(middle.before.size(), middle.after.size(), max_cells)) {
    shortest_script(middle, script);
  } else {
    for (std::size_t i = 0; i < middle.before.size(); ++i) {
      script.push_back({Step::Remove, head + i});
    }
    for (std::size_t j = 0; j < middle.after.size(); ++j) script.push_back({Step::Add, head + j});
  }
  for (std::size_t i = before.size() - tail; i < before.size(); ++i) {
    script.push_back({Step::Keep, i});
  }
  return script;
}

// The end of the hunk that holds the change starting at `change`: past
// every later change that no more than 2 * `context` kept lines separate
// from it, then up to `context` kept lines further.
std::size_t hunk_end(std::span<const DiffLine> lines, std::size_t change, std::size_t context) {
  std::size_t end = change;
  for (;;) {
    while (end < lines.size() && lines[end].mark != DiffMark::Context) ++end;
    // Finds where the kept run after this change ends: at the next change or at the end of the
    // diff.
    std::size_t kept_end = end;
    while (kept_end < lines.size() && lines[kept_end].mark == DiffMark::Context) ++kept_end;
    // A run that reaches the end of the diff has no later change to join. With a context of 3, six
    // kept lines between two changes join them and seven do not.
    if (kept_end < lines.size() && kept_end - end <= 2 * context) {
      end = kept_end;
      continue;
    }
    // The minimum matters for the last run, which may be shorter than `context`.
    return std::min(end + context, kept_end);
  }
}

// A count of 1 is left out, as the unified format allows: "5" for one line, "5,0" for none.
std::string hunk_range(std::size_t start, std::size_t count) {
  if (count == 1) return std::to_string(start);
  return std::to_string(start) + "," + std::to_string(count);
}

void append_coloured(std::string& out, std::string_view colour, std::string_view text,
                     bool use_colour) {
  if (use_colour) out += colour;
  out += text;
  // Resets before the line feed, so the colour ends with its own line.
  if (use_colour) out += kReset;
  out += '\n';
}

}  // namespace

std::vector<DiffLine> diff_headers(std::span<const std::string> before,
                                   std::span<const std::string> after, std::size_t max_cells) {
  std::vector<DiffLine> lines;
  for (const EditStep& step : edit_script(before, after, max_cells)) {
    switch (step.step) {
      case Step::Keep:
        append_lines(lines, DiffMark::Context, before[step.index]);
        break;
      case Step::Remove:
        append_lines(lines, DiffMark::Removed, before[step.index]);
        break;
      case Step::Add:
        append_lines(lines, DiffMark::Added, after[step.index]);
        break;
    }
  }
  return lines;
}

std::vector<DiffHunk> make_hunks(std::span<const DiffLine> lines, std::size_t context) {
  // Lines of each block that come before each diff line.
  std::vector<std::size_t> before_seen(lines.size() + 1, 0);
  // One entry more than there are lines, so that an end equal to lines.size() can be looked up
  // too. The count for any range is then a difference of two entries.
  std::vector<std::size_t> after_seen(lines.size() + 1, 0);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    before_seen[k + 1] = before_seen[k] + (lines[k].mark != DiffMark::Added ? 1 : 0);
    after_seen[k + 1] = after_seen[k] + (lines[k].mark != DiffMark::Removed ? 1 : 0);
  }

  std::vector<DiffHunk> hunks;
  std::size_t next = 0;
  for (;;) {
    std::size_t change = next;
    while (change < lines.size() && lines[change].mark == DiffMark::Context) ++change;
    if (change == lines.size()) return hunks;
    const std::size_t start = std::max(next, change >= context ? change - context : 0);
    const std::size_t end = hunk_end(lines, change, context);

    DiffHunk hunk;
    hunk.before_count = before_seen[end] - before_seen[start];
    hunk.after_count = after_seen[end] - after_seen[start];
    hunk.before_start = before_seen[start] + (hunk.before_count > 0 ? 1 : 0);
    hunk.after_start = after_seen[start] + (hunk.after_count > 0 ? 1 : 0);
    hunk.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(start),
                      lines.begin() + static_cast<std::ptrdiff_t>(end));
    hunks.push_back(std::move(hunk));
    // The end lies past the change just handled, so each round moves on and no line falls into two
    // hunks.
    next = end;
  }
}

std::string render_unified_diff(std::span<const DiffHunk> hunks, std::string_view before_label,
                                std::string_view after_label, bool colour) {
  std::string out;
  if (hunks.empty()) return out;
  append_coloured(out, kBold, "--- " + escaped_text(before_label, EscapeFor::Terminal), colour);
  append_coloured(out, kBold, "+++ " + escaped_text(after_label, EscapeFor::Terminal), colour);
  for (const DiffHunk& hunk : hunks) {
    append_coloured(out, kCyan,
                    "@@ -" + hunk_range(hunk.before_start, hunk.before_count) + " +" +
                        hunk_range(hunk.after_start, hunk.after_count) + " @@",
                    colour);
    for (const DiffLine& line : hunk.lines) {
      // Escapes the message's text before any colour is added, so the colour codes written here
      // are not escaped themselves.
      const std::string text = static_cast<char>(line.mark) + escaped_text(line.text, EscapeFor::Terminal);
      switch (line.mark) {
        // Kept lines carry no colour codes even when `colour` is set.
        case DiffMark::Context:
          out += text;
          out += '\n';
          break;
        case DiffMark::Removed:
          append_coloured(out, kRed, text, colour);
          break;
        case DiffMark::Added:
          append_coloured(out, kGreen, text, colour);
          break;
      }
    }
  }
  return out;
}

}  // namespace qf::preview
