#include "system/worker_threads.hpp"

#include <pthread.h>

#include <cstddef>
#include <new>
#include <vector>

#include "system/signals_blocked.hpp"

namespace gronfel_detail {
namespace {

// Every helper's stack, whatever the stack limit of the process: glibc would otherwise give
// helpers the size of RLIMIT_STACK, 16 KiB under `ulimit -s 16`. Only the pages touched count.
constexpr std::size_t helper_stack_bytes = std::size_t{1} << 20;

// Attributes of a helper thread with its own stack size; nothing when the system refuses them.
class helper_attributes {
 public:
  helper_attributes() noexcept {
    made = ::pthread_attr_init(&attributes) == 0;
    usable = made && ::pthread_attr_setstacksize(&attributes, helper_stack_bytes) == 0;
  }
  ~helper_attributes() {
    if (made) ::pthread_attr_destroy(&attributes);
  }
  helper_attributes(const helper_attributes&) = delete;
  helper_attributes& operator=(const helper_attributes&) = delete;

  const pthread_attr_t* get() const noexcept { return usable ? &attributes : nullptr; }

 private:
  pthread_attr_t attributes{};
  bool made = false;
  bool usable = false;
};

void* run_helper(void* body) {
  (*static_cast<const std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

void run_on_threads(unsigned threads, failure_box& failures, const std::function<void()>& body) {
  const std::function<void()> guarded = [&failures, &body] {
    try {
      body();
    } catch (...) {
      failures.keep(std::current_exception());
    }
  };
  std::vector<pthread_t> helpers;
  try {
    helpers.reserve(threads - 1);
  } catch (const std::bad_alloc&) {
    // The caller's thread does the work.
  }
  {
    const async_signals_blocked blocked;
    const helper_attributes attributes;
    // Without its attributes a helper would get a stack of the process's limit: none is made.
    for (unsigned helper = 1;
         helper < threads && attributes.get() != nullptr && helpers.size() < helpers.capacity();
         ++helper) {
      pthread_t id{};
      void* argument = const_cast<std::function<void()>*>(&guarded);
      // The threads made so far do the work.
      if (::pthread_create(&id, attributes.get(), run_helper, argument) != 0) break;
      helpers.push_back(id);
    }
  }
  guarded();
  for (const pthread_t id : helpers) ::pthread_join(id, nullptr);
  failures.rethrow();
}

}  // namespace gronfel_detail
