// quillon-filter: the mail server's header-rewriting helper. Start-up, then
// the service loop; everything else lives in the modules it wires together.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "shared/src/config/config_file.h"
#include "shared/src/fileio/file_io.h"
#include "shared/src/log/logger.h"
#include "src/rewrite/queue_file.h"
#include "src/service/line_channel.h"
#include "src/service/line_reader.h"
#include "src/service/protocol.h"
#include "src/settings/helper_files.h"
#include "src/settings/rewrite_settings.h"

namespace {

constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kMaker = "Quorvel Software GmbH, Berlin";
constexpr std::string_view kMakerWebAddress = "https://quorvel.example";
constexpr int kInternalErrorStatus = 101;

// Nothing is ever written to standard error; pointing it at the null device
// keeps a library's stray message off the mail server's console.
void silence_standard_error() {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (null_fd < 0) return;
  ::dup2(null_fd, 2);
  ::close(null_fd);
}

[[noreturn]] void exit_now(int status) { std::_Exit(status); }

// Ends the helper for a fault of the program itself: a reader thread that
// cannot start (or its channel), a built-in pattern that cannot be revealed or compiled.
// Standard error is the null device by now; the text is there for a
// debugger or a test that keeps standard error open.
[[noreturn]] void exit_internal_error(std::string_view what) {
  const std::string message = std::string(what) + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(2, message.data(), message.size());
  exit_now(kInternalErrorStatus);
}

}  // namespace

int main() {
  // Descriptors 0 to 2 must be open before anything else opens a file, or
  // the log or a queue file could land on descriptor 1 and receive
  // protocol lines.
  qf::open_missing_standard_descriptors();
  // A write to a closed standard output must fail with EPIPE, which the
  // service loop acts on, instead of killing the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Likewise a write past a file size limit the mail server set: it must
  // fail with EFBIG, a failed queue file or log line, not end the service.
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGHUP, the usual word of a log rotation, does not end the helper: the
  // handler only asks the logger to check its path before the next line.
  // SA_RESTART keeps the reader's blocked read going.
  struct sigaction hangup {};
  hangup.sa_handler = [](int) { qf::request_log_reopen_check(); };
  ::sigemptyset(&hangup.sa_mask);
  hangup.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &hangup, nullptr);
  silence_standard_error();

  const std::filesystem::path program_dir = qf::find_program_dir();
  qf::ConfigMap config;
  qf::load_config(config, qf::config_candidates(program_dir));

  qf::init_logger(qf::log_file_path(config, program_dir), qf::read_log_level(config));
  qf::log_line(qf::LogLevel::Info, "vantle Quillon Filter v" + std::string(kVersion) +
                                       " \u2014 " + std::string(kMaker) + " (" +
                                       std::string(kMakerWebAddress) + ")");

  const qf::RewriteSettings settings = qf::build_rewrite_settings(config);
  config.clear();

  // From here on only this thread writes to standard output.
  // Only a broken program is an error of a FILE command; the service ends
  // on it. One message's memory serves the next.
  std::string spare_buffer;
  std::string internal_error;
  const qf::ProtocolPeer peer{
      .write_line = qf::write_protocol_line,
      .process_file = [&](std::string_view path,
                          const qf::RewriteSettings& given) -> std::expected<void, std::string> {
        qf::QueueFileResult result = qf::process_queue_file(path, given, spare_buffer);
        if (result.outcome != qf::QueueFileOutcome::InternalError) return {};
        internal_error = std::move(result.internal_error);
        return std::unexpected(internal_error);
      },
  };

  auto receiver = qf::start_line_reader();
  if (!receiver) exit_internal_error(receiver.error());

  for (;;) {
    qf::WaitOutcome outcome = qf::wait_next_line(*receiver);
    switch (outcome.kind) {
      case qf::WaitOutcomeKind::Line:
        switch (qf::handle_protocol_line(outcome.line, settings, peer)) {
          case qf::LineVerdict::Continue:
            break;
          case qf::LineVerdict::Quit:
            exit_now(0);
          case qf::LineVerdict::InternalError:
            exit_internal_error(internal_error);
        }
        break;
      case qf::WaitOutcomeKind::Timeout:
        if (!qf::write_protocol_line("* keepalive")) exit_now(0);
        break;
      case qf::WaitOutcomeKind::EndOfInput:
        qf::log_line(qf::LogLevel::Info, "stdin closed, exiting");
        exit_now(0);
      case qf::WaitOutcomeKind::ReaderGone:
        exit_now(0);
    }
  }
}
