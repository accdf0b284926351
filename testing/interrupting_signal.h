// Test support: a signal that interrupts blocked system calls. While an
// InterruptingSignal lives, SIGUSR1 has a handler that does nothing and no
// SA_RESTART, so a thread blocked in read, poll and the like when the
// signal reaches it gets EINTR; the old disposition comes back with the
// object's end.
//
//   InterruptingSignal signal;
//   ASSERT_TRUE(signal.installed());
//   std::thread t([&] { signal.interrupt(waiter, 5, 10ms); });
#pragma once

#include <pthread.h>
#include <signal.h>

#include <chrono>

namespace qf::test {

class InterruptingSignal {
 public:
  InterruptingSignal();
  ~InterruptingSignal();
  // Holds a process-wide disposition; a copy would restore it twice.
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  bool installed() const { return installed_; }

  // Sends the signal to `thread` `times` times, sleeping `apart` before each.
  void interrupt(pthread_t thread, int times, std::chrono::milliseconds apart) const;

 private:
  bool installed_ = false;
  struct sigaction previous_ = {};
};

}  // namespace qf::test
