#pragma once

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace gronfel_detail {

// Holds back, in this thread and while it lives, every signal the thread does not cause itself:
// a thread created meanwhile starts with them held back too, so that termination signals reach
// the main thread, whose handler removes the temporary file; and a file that gets or loses its
// name in the meantime is published to that handler in one step.
class async_signals_blocked {
 public:
  async_signals_blocked() noexcept {
    sigset_t set;
    sigfillset(&set);
    for (const int own :
         {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGPIPE, SIGXFSZ, SIGABRT}) {
      sigdelset(&set, own);
    }
    pthread_sigmask(SIG_BLOCK, &set, &previous);
  }
  ~async_signals_blocked() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
  async_signals_blocked(const async_signals_blocked&) = delete;
  async_signals_blocked& operator=(const async_signals_blocked&) = delete;

 private:
  sigset_t previous;
};

}  // namespace gronfel_detail
