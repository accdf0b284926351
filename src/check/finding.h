// What the configuration check says: one finding names a file (and a line
// of it, when it is about one), what is wrong or how a check was made, and
// how much it weighs. Also how findings and the texts they quote are shown,
// so that a control character or an invisible mark in a configuration
// comes out visible.
//
// Plain values and pure functions; safe to use from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::check {

// How much a finding weighs, from the lightest.
enum class FindingKind {
  Note,       // how a check was made, or what was found where; no fault
  Warning,    // the helper does something other than the file seems to say
  CannotRun,  // the check itself cannot be made, e.g. the file cannot be read
};

struct Finding {
  std::string file;      // as the user named it; empty for a note about no file
  std::size_t line = 0;  // 1-based; 0 when the finding is about the file as a whole
  std::string message;
  FindingKind kind = FindingKind::Warning;

  friend bool operator==(const Finding&, const Finding&) = default;
};

// Returns the heaviest kind among `findings`, or Note when there is none:
// what a caller turns into its exit status.
FindingKind heaviest_kind(std::span<const Finding> findings);

// Returns a note about `file` (none when empty) as a whole.
Finding note(std::string message, std::string file = "");

// Returns a warning about `file` as a whole.
Finding warning(std::string file, std::string message);

// The warnings about the lines of one file, handed out ordered by line.
class FindingList {
 public:
  // REQUIRES: `file` outlives the list.
  explicit FindingList(std::string_view file) : file_(file) {}

  void add(std::size_t line, std::string message);

  // Returns the findings ordered by line, those of one line in the order
  // added, and leaves the list empty.
  std::vector<Finding> take();

 private:
  std::string_view file_;
  std::vector<Finding> findings_;
};

// Findings of one kind, which a long list or a long file can repeat
// thousands of times: the first kShown are added as they come, the others
// only counted, and finish() closes them with one finding that gives the
// count, on the line of the first one not shown. So the output and the
// memory stay small however long the list is.
class RepeatedFindings {
 public:
  static constexpr std::size_t kShown = 5;

  // `line`: the line of the findings add() adds. REQUIRES: `out` outlives
  // this.
  explicit RepeatedFindings(FindingList& out, std::size_t line = 0) : out_(out), line_(line) {}

  // Adds the message `make()` returns on the line given at construction,
  // or only counts it once kShown were added, without calling `make`.
  template <typename MakeMessage>
  void add(MakeMessage make) {
    add_at(line_, make);
  }

  // The same on line `line`.
  template <typename MakeMessage>
  void add_at(std::size_t line, MakeMessage make) {
    if (count_ < kShown) out_.add(line, make());
    if (count_ == kShown) first_counted_line_ = line;
    ++count_;
  }

  // Adds "`what`: N more like the ones above (M in all)" when more came
  // than were shown; nothing otherwise.
  void finish(std::string_view what);

 private:
  FindingList& out_;
  std::size_t line_;
  std::size_t count_ = 0;
  std::size_t first_counted_line_ = 0;
};

// Returns `text` with invisible format characters named, e.g. "<U+FEFF>",
// and then escaped for a terminal by escaped_text (shared/src/text/text.h):
// controls, direction marks and bytes that are no UTF-8 as "\xHH" or
// "\uHHHH", so that a finding shows what the helper really sees and no
// configuration text drives the terminal. Every configuration text a
// finding holds goes through here.
std::string shown(std::string_view text);

// Returns `text` as shown() gives it, in double quotes, or in single quotes
// when it holds a double quote and no single one.
std::string quote_text(std::string_view text);

// Returns `path` as one word for a shell command line: as it is when it
// holds only plain characters, else in single quotes.
std::string shell_word(const std::filesystem::path& path);

// Returns one line without its LF: "file:line: message", "file: message"
// for line 0, "note: message" for a note without a file, "warning:
// message" for any other finding without a file. Control characters and
// invisible format characters in the file's name come out visible.
std::string render_finding(const Finding& finding);

// Returns every finding rendered, each followed by LF.
std::string render_findings(std::span<const Finding> findings);

}  // namespace qf::check
