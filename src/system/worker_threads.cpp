#include "system/worker_threads.hpp"

#include <pthread.h>
#include <signal.h>

#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace gronfel_detail {
namespace {

// Blocks every signal that is not caused by the thread itself, in the thread that creates the
// helpers and so in the helpers: termination signals reach the main thread, whose handler
// removes the temporary file.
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

}  // namespace

void run_on_threads(unsigned threads, failure_box& failures, const std::function<void()>& body) {
  const auto guarded = [&failures, &body] {
    try {
      body();
    } catch (...) {
      failures.keep(std::current_exception());
    }
  };
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(threads - 1);
    const async_signals_blocked blocked;
    for (unsigned helper = 1; helper < threads; ++helper) helpers.emplace_back(guarded);
  } catch (const std::system_error&) {
    // The threads made so far do the work.
  } catch (const std::bad_alloc&) {
  }
  guarded();
  for (std::thread& helper : helpers) helper.join();
  failures.rethrow();
}

}  // namespace gronfel_detail
