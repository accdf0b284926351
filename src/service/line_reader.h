// The input reader: a thread of its own that reads standard input line by
// line, trims each line and sends it into the line channel, so that the main
// thread can wait for input with a time limit.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "src/service/line_channel.h"

namespace qf {

// How much of one input line is kept; the rest of a longer line, up to its
// LF, is read and dropped, so that a line without end costs no memory.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Reads lines from `fd` into `sender` until the input ends, a read fails or
// a line is not valid UTF-8; then sends the end-of-input signal and returns
// (releasing `sender`). Interrupted reads are retried. Each line is sent
// trimmed of Unicode White_Space; a blank line is sent as the empty text.
// A line longer than kMaxLineBytes (its LF or CR LF not counted) is sent
// as its start, cut back to a whole character, with the count of the bytes
// dropped after it; the UTF-8 check covers the dropped bytes too. When
// memory for a line cannot be had, the reader returns at once, without the
// end-of-input signal: the consumer then finds the reader gone.
void run_line_reader(int fd, LineSender sender);

// Creates the channel, starts a detached reader thread on standard input
// and returns the receiving end; when the channel or the thread cannot be
// made, a text saying which and the system's description of why.
[[nodiscard]] std::expected<LineReceiver, std::string> start_line_reader();

}  // namespace qf
