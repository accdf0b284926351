// Test support: the outcome of a wait on the line channel as text, so that
// tests compare whole outcomes in one EXPECT_EQ. Pure; safe from any thread.
//
//   EXPECT_EQ(describe_wait_outcome(wait_next_line(receiver, 1s)), "Line:1 INTF");
#pragma once

#include <string>

#include "src/service/line_channel.h"

namespace qf::test {

// Returns "Line:{text}" ("Line:{text} +{count} dropped" for the kept start
// of a longer line), "EndOfInput", "Timeout" or "ReaderGone".
std::string describe_wait_outcome(const WaitOutcome& outcome);

}  // namespace qf::test
