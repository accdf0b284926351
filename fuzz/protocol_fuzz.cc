// Feeds arbitrary input through the reader and the protocol: the bytes go
// into run_line_reader through a file descriptor, and every line it delivers
// goes through cut_protocol_line and handle_protocol_line with a fake peer
// that records what it is asked to do.
//
// The reader must deliver each line, trimmed, up to the first line that is
// not UTF-8, and then the end of input. The protocol must keep the pairing
// rules the mail server depends on: a line without a space gets no answer;
// any other line gets exactly one, which starts with the line's sequence
// token and a space; FILE hands exactly one trimmed path to the file
// processing, before the answer. Each line is also handed over untrimmed,
// since handle_protocol_line must cope with any UTF-8 text.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "src/service/line_channel.h"
#include "src/service/line_reader.h"
#include "src/service/protocol.h"
#include "shared/src/text/text.h"

namespace {

struct PeerCall {
  enum Kind { WriteLine, ProcessFile } kind;
  std::string text;
};

void check_tokens(std::string_view line, const qf::ProtocolTokens& tokens) {
  const std::size_t first_space = line.find(' ');
  QF_FUZZ_CHECK(tokens.has_command == (first_space != std::string_view::npos));
  QF_FUZZ_CHECK(tokens.sequence.find(' ') == std::string_view::npos);
  QF_FUZZ_CHECK(tokens.command.find(' ') == std::string_view::npos);
  if (!tokens.has_command) {
    QF_FUZZ_CHECK(tokens.sequence == line);
    QF_FUZZ_CHECK(tokens.command.empty() && tokens.argument.empty());
    return;
  }
  // The tokens put back together with their spaces give the line again.
  std::string joined = std::string(tokens.sequence) + " " + std::string(tokens.command);
  const bool has_argument = line.find(' ', first_space + 1) != std::string_view::npos;
  if (has_argument) joined += " " + std::string(tokens.argument);
  QF_FUZZ_CHECK(joined == line);
  if (!has_argument) QF_FUZZ_CHECK(tokens.argument.empty());
}

void check_line(std::string_view line) {
  const qf::ProtocolTokens tokens = qf::cut_protocol_line(line);
  check_tokens(line, tokens);

  std::vector<PeerCall> calls;
  qf::ProtocolPeer peer;
  peer.write_line = [&](std::string_view text) {
    calls.push_back({PeerCall::WriteLine, std::string(text)});
    return true;
  };
  peer.process_file = [&](std::string_view path) {
    calls.push_back({PeerCall::ProcessFile, std::string(path)});
    return std::expected<void, std::string>();
  };
  const auto handled = qf::handle_protocol_line(line, peer);
  QF_FUZZ_CHECK(handled.has_value());
  const qf::LineVerdict verdict = *handled;

  if (!tokens.has_command) {
    QF_FUZZ_CHECK(calls.empty());
    QF_FUZZ_CHECK(verdict == qf::LineVerdict::Continue);
    return;
  }

  const std::string command = qf::to_upper(tokens.command);
  const std::string sequence(tokens.sequence);
  const bool is_file = command == "FILE";
  QF_FUZZ_CHECK(calls.size() == (is_file ? 2u : 1u));
  const PeerCall& answer = calls.back();
  QF_FUZZ_CHECK(answer.kind == PeerCall::WriteLine);
  QF_FUZZ_CHECK(answer.text.starts_with(sequence + " "));
  QF_FUZZ_CHECK(answer.text == sequence + (command == "INTF" ? " INTF 1" : " OK"));
  QF_FUZZ_CHECK((verdict == qf::LineVerdict::Quit) == (command == "QUIT"));

  if (is_file) {
    const PeerCall& file = calls.front();
    QF_FUZZ_CHECK(file.kind == PeerCall::ProcessFile);
    QF_FUZZ_CHECK(qf::trim_white_space(file.text) == file.text);
    // The path is the argument less white space at its two ends only.
    const std::size_t at = tokens.argument.find(file.text);
    QF_FUZZ_CHECK(at != std::string_view::npos);
    QF_FUZZ_CHECK(qf::trim_white_space(tokens.argument.substr(0, at)).empty());
    QF_FUZZ_CHECK(qf::trim_white_space(tokens.argument.substr(at + file.text.size())).empty());
  }
}

// The input's lines as the reader must deliver them: cut after each LF,
// trimmed, up to the first line that is not UTF-8; a last line without LF
// counts when it holds any byte. `raw` gets the same lines untrimmed and
// without their LF.
std::vector<std::string> reference_lines(std::string_view input,
                                         std::vector<std::string_view>& raw) {
  std::vector<std::string> lines;
  while (!input.empty()) {
    const std::size_t newline = input.find('\n');
    const std::size_t length = newline == std::string_view::npos ? input.size() : newline + 1;
    const std::string_view line = input.substr(0, length);
    if (!qf::validate_utf8(line)) break;
    lines.emplace_back(qf::trim_white_space(line));
    raw.push_back(line.substr(0, newline));
    input.remove_prefix(length);
  }
  return lines;
}

// What run_line_reader sends for `input`, read from a memory file; the end
// of input must come last, and then the sender must be gone.
std::vector<std::string> read_through_reader(std::string_view input) {
  const int fd = ::memfd_create("protocol_fuzz", MFD_CLOEXEC);
  QF_FUZZ_CHECK(fd >= 0);
  QF_FUZZ_CHECK(::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size()));
  QF_FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  auto made = qf::make_line_channel();
  QF_FUZZ_CHECK(made.has_value());
  qf::LineChannel channel = std::move(*made);
  qf::run_line_reader(fd, std::move(channel.sender));
  ::close(fd);

  std::vector<std::string> lines;
  for (;;) {
    qf::WaitOutcome outcome = qf::wait_next_line(channel.receiver, std::chrono::seconds(0));
    if (outcome.kind == qf::WaitOutcomeKind::EndOfInput) break;
    QF_FUZZ_CHECK(outcome.kind == qf::WaitOutcomeKind::Line);
    lines.push_back(std::move(outcome.line));
  }
  QF_FUZZ_CHECK(qf::wait_next_line(channel.receiver, std::chrono::seconds(0)).kind ==
                qf::WaitOutcomeKind::ReaderGone);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string_view> raw;
  const std::vector<std::string> expected = reference_lines(input, raw);
  const std::vector<std::string> delivered = read_through_reader(input);
  QF_FUZZ_CHECK(delivered == expected);

  for (const std::string& line : delivered) {
    if (!line.empty()) check_line(line);
  }
  for (std::string_view line : raw) check_line(line);
  return 0;
}
