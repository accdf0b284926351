// The line protocol with the mail server: cutting a command line into
// tokens, answering INTF, FILE, QUIT and anything else, and writing whole
// CR LF lines to standard output. Main thread only.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "src/settings/rewrite_settings.h"

namespace qf {

// What the service loop does after a line: go on, end after QUIT, or end
// at once because the program itself is broken (the line is not answered).
enum class LineVerdict { Continue, Quit, InternalError };

// A command line cut at U+0020 into at most three tokens.
struct ProtocolTokens {
  std::string_view sequence;
  std::string_view command;
  std::string_view argument;  // everything after the second space
  bool has_command = false;   // false when the line holds no space
};

// Cuts `line`; the views point into it.
ProtocolTokens cut_protocol_line(std::string_view line);

// Writes `text` and CR LF to standard output in one go. Returns false when
// the write fails (for example EPIPE once the mail server closed its end).
bool write_protocol_line(std::string_view text);

// Where handle_protocol_line sends its answers and its FILE work; main.cc
// connects them to standard output and process_queue_file, tests to fakes.
// process_file fails only for an internal error of the program; whatever
// happens to the file itself is answered alike.
struct ProtocolPeer {
  std::function<bool(std::string_view)> write_line;
  std::function<std::expected<void, std::string>(std::string_view, const RewriteSettings&)>
      process_file;
};

// Logs "IN: {line}", answers the line through `peer` and returns Quit after
// an answered QUIT (logging "QUIT received, exiting"), InternalError, with
// no answer, when process_file failed, else Continue. A line without a
// space gets no answer.
LineVerdict handle_protocol_line(std::string_view line, const RewriteSettings& settings,
                                 const ProtocolPeer& peer);

}  // namespace qf
