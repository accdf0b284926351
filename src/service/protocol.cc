#include "src/service/protocol.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "shared/src/fileio/file_io.h"
#include "shared/src/log/logger.h"
#include "shared/src/text/text.h"
#include "src/service/service_log.h"

namespace qf {

ProtocolTokens cut_protocol_line(std::string_view line) {
  ProtocolTokens tokens;
  const std::size_t first_space = line.find(' ');
  if (first_space == std::string_view::npos) {
    tokens.sequence = line;
    return tokens;
  }
  tokens.sequence = line.substr(0, first_space);
  tokens.has_command = true;
  const std::string_view rest = line.substr(first_space + 1);
  const std::size_t second_space = rest.find(' ');
  if (second_space == std::string_view::npos) {
    tokens.command = rest;
    return tokens;
  }
  tokens.command = rest.substr(0, second_space);
  tokens.argument = rest.substr(second_space + 1);
  return tokens;
}

bool write_protocol_line(std::string_view text) {
  // One buffer and as few writes as the kernel allows, so the mail server
  // gets each line in one piece.
  std::string buffer;
  try {
    buffer.reserve(text.size() + 2);
  } catch (const std::bad_alloc&) {
    return write_all(STDOUT_FILENO, text).has_value() &&
           write_all(STDOUT_FILENO, "\r\n").has_value();
  }
  buffer.append(text);
  buffer.append("\r\n");
  return write_all(STDOUT_FILENO, buffer).has_value();
}

std::expected<LineVerdict, std::string> handle_protocol_line(std::string_view line,
                                                            const ProtocolPeer& peer,
                                                            std::size_t dropped_bytes) {
  reopen_log_if_moved();  // a rotated log gets this command's lines
  if (dropped_bytes == 0) {
    log_message(log_text::protocol_line(line));
  } else {
    log_message(log_text::cut_protocol_line(line, dropped_bytes));
  }
  const ProtocolTokens tokens = cut_protocol_line(line);
  if (!tokens.has_command) return LineVerdict::Continue;

  const std::string sequence(tokens.sequence);
  const std::string command = to_upper(tokens.command);
  // A failed answer is passed over: the next keepalive finds out whether
  // the mail server is still there.
  if (command == "INTF") {
    peer.write_line(sequence + " INTF 1");
    return LineVerdict::Continue;
  }
  if (command == "FILE") {
    // The path of a cut line may be cut too and would name another file:
    // such a command is answered, and its file left alone.
    if (dropped_bytes != 0) {
      peer.write_line(sequence + " OK");
      return LineVerdict::Continue;
    }
    if (auto processed = peer.process_file(trim_white_space(tokens.argument)); !processed) {
      return std::unexpected(std::move(processed.error()));
    }
    peer.write_line(sequence + " OK");
    return LineVerdict::Continue;
  }
  if (command == "QUIT") {
    peer.write_line(sequence + " OK");
    log_message(log_text::quit_received());
    return LineVerdict::Quit;
  }
  peer.write_line(sequence + " OK");
  return LineVerdict::Continue;
}

}  // namespace qf
