#include "src/service/service_log.h"

#include "shared/src/text/hole_format.h"

namespace qf::log_text {
namespace {

// QF_VERSION is the project's version, handed over by the build.
constexpr std::string_view kVersion = QF_VERSION;

}  // namespace

std::string banner() { return fill_holes(kBanner, {kVersion}); }

std::string protocol_line(std::string_view line) { return fill_holes(kProtocolLine, {line}); }

std::string cut_protocol_line(std::string_view kept, std::size_t dropped_bytes) {
  return fill_holes(kCutProtocolLine, {std::to_string(dropped_bytes), kept});
}

std::string quit_received() { return std::string(kQuitReceived); }

std::string stdin_closed() { return std::string(kStdinClosed); }

}  // namespace qf::log_text
