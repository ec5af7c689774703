#include "samples/parallel_read.hpp"

#include <algorithm>
#include <atomic>

#include "system/thread_policy.hpp"
#include "system/worker_threads.hpp"

namespace gronfel_detail {
namespace {

// Fewer values than this a thread would cost more to start than it saves.
constexpr std::size_t least_values_a_thread = std::size_t{1} << 16;
// Values a thread reads at a time: small enough for a thread that stops early to leave most of
// the work to the others, large enough that taking a part costs nothing.
constexpr std::size_t part_values = std::size_t{1} << 20;

}  // namespace

void in_parts(std::size_t count, unsigned threads,
              const std::function<void(std::size_t, std::size_t)>& part) {
  thread_pacing pacing(threads);
  const std::size_t shareable = std::max<std::size_t>(1, count / least_values_a_thread);
  const std::size_t used = std::min<std::size_t>(pacing.threads(), shareable);
  if (used <= 1) return part(0, count);
  // As many parts as threads where that is enough, else parts of part_values.
  const std::size_t share = std::min((count + used - 1) / used, part_values);
  const std::size_t parts = (count + share - 1) / share;
  // Threads take the parts in turn, so that parts a thread the system refused would have done
  // are done by the others.
  std::atomic<std::size_t> next{0};
  failure_box failures;
  run_on_threads(static_cast<unsigned>(used), failures, [&] {
    thread_pacing::worker pace = pacing.join();
    for (std::size_t index = next++; index < parts && !failures.failed(); index = next++) {
      const std::size_t begin = index * share;
      pace.begin_work();
      part(begin, std::min(count, begin + share));
      pace.end_work();
      if (!pace.keeps_working()) return;
    }
  });
}

void parallel_read(const sample_reader& values, std::uint64_t first, std::span<double> out,
                   unsigned threads) {
  in_parts(out.size(), threads, [&](std::size_t begin, std::size_t end) {
    values.read(first + begin, out.subspan(begin, end - begin));
  });
}

void parallel_times(double step, double origin, std::uint64_t first, std::span<double> out,
                    unsigned threads) {
  in_parts(out.size(), threads, [&](std::size_t begin, std::size_t end) {
    // The table's time column: two roundings, never a running sum.
    for (std::size_t i = begin; i < end; ++i) {
      out[i] = static_cast<double>(first + i) * step + origin;
    }
  });
}

}  // namespace gronfel_detail
