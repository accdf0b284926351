#include "src/service/service.h"

#include <unistd.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "shared/src/fileio/file_io.h"
#include "shared/src/log/logger.h"
#include "src/service/service_log.h"

namespace qf {
namespace {

// What one input does: nothing more (the loop goes on), or the end of the
// service with its exit status.
std::optional<int> serve(const WaitOutcome& outcome, const ProtocolPeer& peer) {
  switch (outcome.kind) {
    case WaitOutcomeKind::Line: {
      auto verdict = handle_protocol_line(outcome.line, peer, outcome.dropped_bytes);
      if (!verdict) return report_internal_error(verdict.error());
      if (*verdict == LineVerdict::Quit) return 0;
      return std::nullopt;
    }
    case WaitOutcomeKind::Timeout:
      // A mail server that no longer reads its answers is gone.
      if (!peer.write_line("* keepalive")) return 0;
      return std::nullopt;
    case WaitOutcomeKind::EndOfInput:
      log_message(log_text::stdin_closed());
      return 0;
    case WaitOutcomeKind::ReaderGone:
      return 0;
  }
  return std::nullopt;
}

}  // namespace

int run_service(const NextInput& next_input, const ProtocolPeer& peer) {
  for (;;) {
    const WaitOutcome outcome = next_input();
    // The FILE work catches its own memory failures. One in the little
    // that is left (a log line, an answer) passes over this input rather
    // than end the service: a line's answer may be missing, and after the
    // end of input the next wait finds the reader gone.
    try {
      if (const std::optional<int> status = serve(outcome, peer)) return *status;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
}

int run_service(LineReceiver& receiver, FileHandler process_file) {
  const ProtocolPeer peer{.write_line = write_protocol_line,
                          .process_file = std::move(process_file)};
  return run_service([&receiver] { return wait_next_line(receiver); }, peer);
}

int report_internal_error(std::string_view what) {
  // Two writes rather than a joined copy: nothing here may need memory.
  if (write_all(STDERR_FILENO, what)) static_cast<void>(write_all(STDERR_FILENO, "\n"));
  return kInternalErrorStatus;
}

}  // namespace qf
