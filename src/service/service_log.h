// The log texts of the service and of start-up, defined once: the helper
// logs them, and a tool that reads the helper's log finds them through the
// same definitions. Nothing here decides anything; it only words it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qf::log_text {

// The texts below as formats, each "{}" a hole (shared/src/text/hole_format.h):
// the helper fills them, a reader of its log matches them.
inline constexpr std::string_view kBanner =
    "vantle Quillon Filter v{} \u2014 Quorvel Software GmbH, Berlin (https://quorvel.example)";
inline constexpr std::string_view kProtocolLine = "IN: {}";
inline constexpr std::string_view kCutProtocolLine =
    "IN, {} bytes dropped beyond the line limit: {}";
inline constexpr std::string_view kQuitReceived = "QUIT received, exiting";
inline constexpr std::string_view kStdinClosed = "stdin closed, exiting";

// "vantle Quillon Filter v{version} — {maker} ({web address})", the version
// being the one the build was made from.
std::string banner();
// "IN: {line}", one for every input line handed to the protocol.
std::string protocol_line(std::string_view line);
// "IN, {count} bytes dropped beyond the line limit: {kept start}", in place
// of "IN: {line}" for a line that was too long to keep whole.
std::string cut_protocol_line(std::string_view kept, std::size_t dropped_bytes);
// "QUIT received, exiting"
std::string quit_received();
// "stdin closed, exiting"
std::string stdin_closed();

}  // namespace qf::log_text
