// The log lines of the service and of start-up, worded from what the
// service has at hand with the formats of the log table
// (src/log_lines/log_lines.h). Nothing here decides anything; it only words
// it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/log_lines/log_lines.h"

namespace qf::log_text {

// "vantle Quillon Filter v{version} — {maker} ({web address})", the version
// being the one the build was made from.
LogMessage banner();
// "IN: {line}", one for every input line handed to the protocol.
LogMessage protocol_line(std::string_view line);
// "IN, {count} bytes dropped beyond the line limit: {kept start}", in place
// of "IN: {line}" for a line that was too long to keep whole.
LogMessage cut_protocol_line(std::string_view kept, std::size_t dropped_bytes);
// "QUIT received, exiting"
LogMessage quit_received();
// "stdin closed, exiting"
LogMessage stdin_closed();

}  // namespace qf::log_text
