#include "src/service/service.h"

#include <unistd.h>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "shared/src/fileio/file_io.h"
#include "shared/src/log/logger.h"
#include "src/service/service_log.h"

namespace qf {
namespace {

// Answers one line. The FILE work catches its own memory failures; one in
// the little that is left (a log line, an answer) passes over the line, the
// answer possibly unwritten, rather than end the service.
std::expected<LineVerdict, std::string> handle_line(const WaitOutcome& outcome,
                                                    const ProtocolPeer& peer) {
  try {
    return handle_protocol_line(outcome.line, peer, outcome.dropped_bytes);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return LineVerdict::Continue;
}

}  // namespace

int run_service(const NextInput& next_input, const ProtocolPeer& peer) {
  for (;;) {
    WaitOutcome outcome = next_input();
    switch (outcome.kind) {
      case WaitOutcomeKind::Line: {
        auto verdict = handle_line(outcome, peer);
        if (!verdict) return report_internal_error(verdict.error());
        if (*verdict == LineVerdict::Quit) return 0;
        break;
      }
      case WaitOutcomeKind::Timeout:
        // A mail server that no longer reads its answers is gone.
        if (!peer.write_line("* keepalive")) return 0;
        break;
      case WaitOutcomeKind::EndOfInput:
        log_line(LogLevel::Info, log_text::stdin_closed());
        return 0;
      case WaitOutcomeKind::ReaderGone:
        return 0;
    }
  }
}

int run_service(LineReceiver& receiver, FileHandler process_file) {
  const ProtocolPeer peer{.write_line = write_protocol_line,
                          .process_file = std::move(process_file)};
  return run_service([&receiver] { return wait_next_line(receiver); }, peer);
}

int report_internal_error(std::string_view what) {
  std::string message(what);
  message += '\n';
  static_cast<void>(write_all(STDERR_FILENO, message));
  return kInternalErrorStatus;
}

}  // namespace qf
