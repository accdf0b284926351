// The line protocol with the mail server: cutting a command line into
// tokens, answering INTF, FILE, QUIT and anything else, and writing whole
// CR LF lines to standard output. Main thread only.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace qf {

// What the service loop does after a line: go on, or end after QUIT.
enum class LineVerdict { Continue, Quit };

// A command line cut at U+0020 into at most three tokens.
struct ProtocolTokens {
  std::string_view sequence;
  std::string_view command;
  std::string_view argument;  // everything after the second space
  bool has_command = false;   // false when the line holds no space
};

// Cuts `line`; the views point into it.
ProtocolTokens cut_protocol_line(std::string_view line);

// Writes `text` and CR LF to standard output, in one go unless memory for
// joining them is short. Returns false when the write fails (for example
// EPIPE once the mail server closed its end).
bool write_protocol_line(std::string_view text);

// The work of one FILE command, given the trimmed path text. It fails only
// for an internal error of the program, with the text saying what broke;
// whatever happens to the file itself is answered alike.
using FileHandler = std::function<std::expected<void, std::string>(std::string_view path_text)>;

// Where handle_protocol_line sends its answers and its FILE work: standard
// output and the queue-file handler in the helper, fakes in tests.
struct ProtocolPeer {
  std::function<bool(std::string_view)> write_line;
  FileHandler process_file;
};

// Logs "IN: {line}", answers the line through `peer` and returns Quit after
// an answered QUIT (logging "QUIT received, exiting"), else Continue. A line
// without a space gets no answer. When process_file reports an internal
// error, returns its text and leaves the line unanswered. `dropped_bytes`,
// when not 0, says that `line` is the kept start of a longer line: it is
// handled as it is, and logged at WARN with that count.
[[nodiscard]] std::expected<LineVerdict, std::string> handle_protocol_line(
    std::string_view line, const ProtocolPeer& peer, std::size_t dropped_bytes = 0);

}  // namespace qf
