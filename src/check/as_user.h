// Making findings as another user: a child process drops to that user, so
// that the kernel decides every access exactly as for the helper, and
// sends its findings back through a pipe.
//
// The findings cross the pipe as text, one line per finding, four fields
// separated by a TAB: the kind ("N" note, "W" warning, "C" cannot run),
// the line number in decimal, the file, and the message. In the file and
// the message a backslash is written "\\", a TAB "\t" and an LF "\n". A
// child that cannot become the user sends the one line "E", TAB, and the
// reason, escaped the same way, instead.
//
// findings_as_user forks; call it from a process with one thread.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/fileio/file_io.h"
#include "src/check/finding.h"
#include "src/check/helper_user.h"

namespace qf::check {

// Returns `findings` in the pipe's format.
std::string encode_findings(std::span<const Finding> findings);

// Returns the findings of `text` in the pipe's format; a line that does not
// have four fields is passed over.
std::vector<Finding> decode_findings(std::string_view text);

// Why no findings came back from the child.
struct AsUserError {
  enum class Kind {
    NoPipe,        // `error` says why
    NoChild,       // fork failed: `error` says why
    CannotBecome,  // the child cannot take the user's ids: `error` holds its words
    DidNotFinish,  // the child ended otherwise than by exit status 0, or said too much
  };
  Kind kind = Kind::DidNotFinish;
  std::string user;  // the user's name
  FileError error;

  // "pipe: ...", "fork: ...", "cannot become USER: ...", "the check as
  // USER did not finish".
  std::string describe() const;
};

// Runs `make_findings` in a child process that has taken the groups, the
// group and the user id of `user`, and returns what it made. Fails when no
// pipe or child can be made, when the child cannot become the user, or
// when it does not finish. Buffered output is flushed first, so
// that the child writes none of it again. REQUIRES: the process runs as
// root.
[[nodiscard]] std::expected<std::vector<Finding>, AsUserError> findings_as_user(
    const HelperUser& user, const std::function<std::vector<Finding>()>& make_findings);

}  // namespace qf::check
