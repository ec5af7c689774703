#include "system/thread_policy.hpp"

#include <algorithm>

#include "system/processor_count.hpp"

namespace gronfel_detail {
namespace {

// Threads the library takes when the caller leaves the choice: past about four writers the
// kernel's per-file write lock is the limit, and more threads only spin on it.
constexpr unsigned default_thread_cap = 4;
// Threads a caller may ask for; more would only hold buffers.
constexpr unsigned most_threads = 64;

}  // namespace

unsigned most_working_threads(unsigned requested) {
  if (requested != 0) return std::min(requested, most_threads);
  return std::min(usable_processors(), default_thread_cap);
}

unsigned working_threads(unsigned requested) {
  // In a batch that already keeps every processor busy, more threads would buy nothing.
  if (requested == 0) return std::min(idle_processors(usable_processors()), default_thread_cap);
  return most_working_threads(requested);
}

}  // namespace gronfel_detail
