// The service loop: waits for the mail server's next line, has the protocol
// answer it, writes a keepalive after a silent wait, and decides when the
// helper ends and with which status. Main thread only.
#pragma once

#include <functional>
#include <string_view>

#include "src/service/line_channel.h"
#include "src/service/protocol.h"

namespace qf {

// The exit status of an internal error: a fault of the program itself, not
// of its input.
inline constexpr int kInternalErrorStatus = 101;

// Where the loop takes its input from, one wait at a time: in the helper,
// the line channel waited on for at most kKeepaliveInterval.
using NextInput = std::function<WaitOutcome()>;

// Runs the loop until the service ends and returns the exit status: 0
// after an answered QUIT, at the end of input (logging "stdin closed,
// exiting"), once the reader is gone, or when a keepalive cannot be
// written through peer.write_line; kInternalErrorStatus, through
// report_internal_error, when peer.process_file reports an internal error.
[[nodiscard]] int run_service(const NextInput& next_input, const ProtocolPeer& peer);

// The helper's service: lines from `receiver`, answers on standard output,
// FILE work by `process_file`.
[[nodiscard]] int run_service(LineReceiver& receiver, FileHandler process_file);

// Writes `what` and LF to standard error and returns kInternalErrorStatus.
// Standard error is the null device in the helper; the text is there for a
// debugger or a test that keeps it open.
[[nodiscard]] int report_internal_error(std::string_view what);

}  // namespace qf
