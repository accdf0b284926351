// quillon-filter: the mail server's header-rewriting helper. Start-up, then
// the service loop; everything else lives in the modules it wires together.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "shared/src/config/config_file.h"
#include "shared/src/fileio/file_io.h"
#include "shared/src/fileio/replace_file.h"
#include "shared/src/log/logger.h"
#include "shared/src/obfuscate/obfuscate.h"
#include "src/log_lines/log_lines.h"
#include "src/rewrite/queue_file.h"
#include "src/sandbox/syscall_filter.h"
#include "src/service/line_reader.h"
#include "src/service/service.h"
#include "src/service/service_log.h"
#include "src/settings/helper_files.h"
#include "src/settings/rewrite_settings.h"

namespace {

// Nothing is ever written to standard error; pointing it at the null device
// keeps a library's stray message off the mail server's console.
void silence_standard_error() {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (null_fd < 0) return;
  ::dup2(null_fd, 2);
  ::close(null_fd);
}

// Ends the process without running destructors: the detached reader thread
// may still be blocked in a read and must not see the program torn down.
[[noreturn]] void exit_now(int status) { std::_Exit(status); }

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
  // SIGTERM and SIGINT end the helper as they always did, with the same
  // status, but first remove a temporary file that a write-back has named
  // and not yet renamed.
  qf::remove_temporaries_on_stop();
  silence_standard_error();

  const std::filesystem::path program_dir = qf::find_program_dir();
  qf::ConfigMap config;
  qf::load_config(config, qf::config_candidates(program_dir));

  qf::init_logger(qf::log_file_path(config, program_dir), qf::read_log_level(config));
  qf::log_message(qf::log_text::banner());

  qf::QueueFileHandler queue_files(qf::build_rewrite_settings(config));
  config.clear();

  // From here on only this thread writes to standard output. The reader
  // thread starts with SIGTERM and SIGINT blocked, so that they always
  // reach this thread, the one that writes back, and never run their
  // handler beside a write-back in progress.
  const sigset_t stops = qf::stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  auto receiver = qf::start_line_reader();
  ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  if (!receiver) exit_now(qf::report_internal_error(receiver.error()));

  // libcrypto sets itself up (and reads its configuration file) at its first
  // digest, and that set-up does not recover from a failed allocation; made
  // here, the key's digest is that first one, while memory is plentiful and
  // before the filter. A key that cannot be made now is tried again by each
  // FILE command, which reports the failure as it reports any other.
  (void)qf::pattern_key();

  // Start-up is done: the configuration is read, the log is open and the
  // reader thread runs. What the helper may do from here on is settled here.
  if (auto filtered = qf::install_syscall_filter(); !filtered) {
    qf::log_message(
        qf::make_log_message(qf::LogKind::FilterNotInstalled, {filtered.error().describe()}));
  }

  exit_now(qf::run_service(
      *receiver, [&queue_files](std::string_view path_text) -> std::expected<void, std::string> {
        auto processed = queue_files.process(path_text);
        if (!processed) return std::unexpected(std::move(processed.error().message));
        return {};
      }));
}
