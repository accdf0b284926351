/*
 * Pairs each log event with its LogKind and the values that fill it, leaving the wording to
 * make_log_message and the writing to the caller.
 */
#include "src/service/service_log.h"

namespace qf::log_text {
namespace {

// QF_VERSION is the project's version, handed over by the build.
constexpr std::string_view kVersion = QF_VERSION;

}  // namespace

LogMessage banner() { return make_log_message(LogKind::StartUp, {kVersion}); }

LogMessage protocol_line(std::string_view line) {
  return make_log_message(LogKind::Command, {line});
}

LogMessage cut_protocol_line(std::string_view kept, std::size_t dropped_bytes) {
  // The count goes first because that is its place in the worded line.
  return make_log_message(LogKind::CutCommand, {std::to_string(dropped_bytes), kept});
}

LogMessage quit_received() { return make_log_message(LogKind::Quit, {}); }

LogMessage stdin_closed() { return make_log_message(LogKind::InputClosed, {}); }

}  // namespace qf::log_text
