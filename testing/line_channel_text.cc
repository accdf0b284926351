/*
 * Turns each kind of wait outcome into a fixed text, adding the line and any dropped byte count.
 */
#include "testing/line_channel_text.h"

namespace qf::test {

std::string describe_wait_outcome(const WaitOutcome& outcome) {
  switch (outcome.kind) {
    case WaitOutcomeKind::Line:
      if (outcome.dropped_bytes == 0) return "Line:" + outcome.line;
      // A kept "abc" with 5 bytes dropped gives "Line:abc +5 dropped".
      return "Line:" + outcome.line + " +" + std::to_string(outcome.dropped_bytes) + " dropped";
    case WaitOutcomeKind::EndOfInput:
      return "EndOfInput";
    case WaitOutcomeKind::Timeout:
      return "Timeout";
    case WaitOutcomeKind::ReaderGone:
      return "ReaderGone";
  }
  return "?";
}

}  // namespace qf::test
