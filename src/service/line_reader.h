// The input reader: a thread of its own that reads standard input line by
// line, trims each line and sends it into the line channel, so that the main
// thread can wait for input with a time limit.
#pragma once

#include <expected>
#include <string>

#include "src/service/line_channel.h"

namespace qf {

// Reads lines from `fd` into `sender` until the input ends, a read fails or
// a line is not valid UTF-8; then sends the end-of-input signal and returns
// (releasing `sender`). Interrupted reads are retried. Each line is sent
// trimmed of Unicode White_Space; a blank line is sent as the empty text.
void run_line_reader(int fd, LineSender sender);

// Creates the channel, starts a detached reader thread on standard input
// and returns the receiving end; when the channel or the thread cannot be
// made, a text saying which and the system's description of why.
[[nodiscard]] std::expected<LineReceiver, std::string> start_line_reader();

}  // namespace qf
