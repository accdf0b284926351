#include "testing/line_channel_text.h"

namespace qf {

std::string describe_wait_outcome(const WaitOutcome& outcome) {
  switch (outcome.kind) {
    case WaitOutcomeKind::Line:
      return "Line:" + outcome.line;
    case WaitOutcomeKind::EndOfInput:
      return "EndOfInput";
    case WaitOutcomeKind::Timeout:
      return "Timeout";
    case WaitOutcomeKind::ReaderGone:
      return "ReaderGone";
  }
  return "?";
}

}  // namespace qf
