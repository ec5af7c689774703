#include "system/worker_threads.hpp"

#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "system/signals_blocked.hpp"

namespace gronfel_detail {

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
