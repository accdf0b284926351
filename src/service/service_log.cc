#include "src/service/service_log.h"

namespace qf::log_text {
namespace {

// QF_VERSION is the project's version, handed over by the build.
constexpr std::string_view kVersion = QF_VERSION;
constexpr std::string_view kMaker = "Quorvel Software GmbH, Berlin";
constexpr std::string_view kMakerWebAddress = "https://quorvel.example";

}  // namespace

std::string banner() {
  return "vantle Quillon Filter v" + std::string(kVersion) + " \u2014 " + std::string(kMaker) +
         " (" + std::string(kMakerWebAddress) + ")";
}

std::string protocol_line(std::string_view line) { return "IN: " + std::string(line); }

std::string quit_received() { return "QUIT received, exiting"; }

std::string stdin_closed() { return "stdin closed, exiting"; }

}  // namespace qf::log_text
