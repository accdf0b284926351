/*
 * Installs a do-nothing SIGUSR1 handler and sends that signal to a chosen thread.
 */
#include "testing/interrupting_signal.h"

#include <thread>

namespace qf::test {
namespace {

// A real function is needed, since a signal set to SIG_IGN would be discarded without interrupting
// any call.
void ignore_signal(int) {}

}  // namespace

InterruptingSignal::InterruptingSignal() {
  struct sigaction action = {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  installed_ = ::sigaction(SIGUSR1, &action, &previous_) == 0;
}

InterruptingSignal::~InterruptingSignal() {
  // `previous_` holds a saved action only if the installation succeeded.
  if (installed_) ::sigaction(SIGUSR1, &previous_, nullptr);
}

void InterruptingSignal::interrupt(pthread_t thread, int times,
                                   std::chrono::milliseconds apart) const {
  for (int i = 0; i < times; ++i) {
    // Sleeping first gives the thread time to block again between signals.
    std::this_thread::sleep_for(apart);
    ::pthread_kill(thread, SIGUSR1);
  }
}

}  // namespace qf::test
