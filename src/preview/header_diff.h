// A unified diff of two header blocks, compared header by header: a header
// that changed in any way shows all its old lines removed and all its new
// lines added, so a folded header never appears half changed. Pure
// functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::preview {

enum class DiffMark : char { Context = ' ', Removed = '-', Added = '+' };

// One physical line of either block, without its line ending.
struct DiffLine {
  DiffMark mark = DiffMark::Context;
  std::string text;

  friend bool operator==(const DiffLine&, const DiffLine&) = default;
};

// A run of diff lines and where it lies in both blocks, as written in
// "@@ -before_start,before_count +after_start,after_count @@". Lines count
// from 1; a side with no line in the hunk names the line before it.
struct DiffHunk {
  std::size_t before_start = 0;
  std::size_t before_count = 0;
  std::size_t after_start = 0;
  std::size_t after_count = 0;
  std::vector<DiffLine> lines;
};

inline constexpr std::size_t kDiffContextLines = 3;

// The largest number of (before, after) header pairs for which the shortest
// edit script is worked out; 4 bytes of memory each.
inline constexpr std::size_t kMaxDiffCells = std::size_t{1} << 21;

// Returns the lines of both blocks, each marked kept, removed or added, for
// a shortest edit script over whole headers. `before` and `after` hold one
// text per header, its lines joined with CR LF (HeaderRecord::raw). Headers
// that both blocks begin or end with are matched first; when the headers
// left between them would need more than `max_cells` pairs compared, that
// middle part comes out as all removed, then all added: still a correct
// diff, only not the shortest.
std::vector<DiffLine> diff_headers(std::span<const std::string> before,
                                   std::span<const std::string> after,
                                   std::size_t max_cells = kMaxDiffCells);

// Returns `lines` cut into hunks: each change with up to `context` kept
// lines before and after it, changes whose context would meet or overlap
// joined into one hunk. Returns no hunk when no line changed.
std::vector<DiffHunk> make_hunks(std::span<const DiffLine> lines,
                                 std::size_t context = kDiffContextLines);

// Returns the diff as text: "--- before_label", "+++ after_label", then
// each hunk's "@@ ... @@" line and its lines, each ending in LF. Control
// characters other than TAB are shown in caret notation ("^[" for ESC), so
// a message cannot drive the terminal. With `colour`, removed lines are red,
// added lines green and hunk lines cyan. Returns empty text for no hunk.
std::string render_unified_diff(std::span<const DiffHunk> hunks, std::string_view before_label,
                                std::string_view after_label, bool colour);

}  // namespace qf::preview
