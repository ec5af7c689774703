#include "samples/parallel_read.hpp"

#include <algorithm>
#include <atomic>

#include "system/thread_policy.hpp"
#include "system/worker_threads.hpp"

namespace gronfel_detail {
namespace {

// Fewer values than this a thread would cost more to start than it saves.
constexpr std::size_t least_values_a_thread = std::size_t{1} << 16;

}  // namespace

void parallel_read(const sample_reader& values, std::uint64_t first, std::span<double> out,
                   unsigned threads) {
  threads = working_threads(threads);
  const std::size_t parts =
      std::min<std::size_t>(threads, std::max<std::size_t>(1, out.size() / least_values_a_thread));
  if (parts <= 1) return values.read(first, out);
  const std::size_t share = (out.size() + parts - 1) / parts;
  // Threads take the parts in turn, so that parts a thread the system refused would have read
  // are read by the others.
  std::atomic<std::size_t> next{0};
  failure_box failures;
  run_on_threads(static_cast<unsigned>(parts), failures, [&] {
    for (std::size_t part = next++; part < parts && !failures.failed(); part = next++) {
      const std::size_t begin = part * share;
      values.read(first + begin, out.subspan(begin, std::min(share, out.size() - begin)));
    }
  });
}

}  // namespace gronfel_detail
