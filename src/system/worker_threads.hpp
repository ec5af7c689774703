#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>

namespace gronfel_detail {

// The first failure of any thread of a write, for the caller to rethrow once all have stopped.
class failure_box {
 public:
  void keep(std::exception_ptr failure) {
    const std::lock_guard lock(mutex);
    if (!first) first = std::move(failure);
    stopped.store(true, std::memory_order_relaxed);
  }
  bool failed() const noexcept { return stopped.load(std::memory_order_relaxed); }
  void rethrow() const {
    if (first) std::rethrow_exception(first);
  }

 private:
  std::mutex mutex;
  std::exception_ptr first;
  std::atomic<bool> stopped{false};
};

// Runs body on the caller's thread and threads - 1 helpers (fewer where the system has no more
// to give), waits for all of them and rethrows the first failure any of them kept or threw.
// The helpers hold back every signal that the thread does not cause itself, so that
// termination signals reach the main thread, whose handler removes the temporary file, and
// have stacks of 1 MiB whatever the stack limit of the process.
void run_on_threads(unsigned threads, failure_box& failures, const std::function<void()>& body);

}  // namespace gronfel_detail
