// The log texts of the service and of start-up, defined once: the helper
// logs them, and a tool that reads the helper's log finds them through the
// same definitions. Nothing here decides anything; it only words it.
#pragma once

#include <string>
#include <string_view>

namespace qf::log_text {

// "vantle Quillon Filter v{version} — {maker} ({web address})", the version
// being the one the build was made from.
std::string banner();
// "IN: {line}", one for every input line handed to the protocol.
std::string protocol_line(std::string_view line);
// "QUIT received, exiting"
std::string quit_received();
// "stdin closed, exiting"
std::string stdin_closed();

}  // namespace qf::log_text
