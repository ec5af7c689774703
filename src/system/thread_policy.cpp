/*
 * Chooses how many threads a job starts with and, when the caller left the count open, lowers it
 * while the job runs. Each thread takes a worker from join(), asks keeps_working() between pieces
 * and brackets its computing with begin_work() and end_work(), whose times feed that worker's own
 * pace test. Helpers also trigger a single load check, which may lower the shared target they
 * compare their ranks with.
 */
#include "system/thread_policy.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "system/processor_count.hpp"

namespace gronfel_detail {
namespace {

// /proc/stat counts in ticks of 10 ms: over this long each processor of the mask gives a few.
constexpr std::int64_t load_window_ns = 60'000'000;
// A helper judges its own pace over this much wall time of work.
constexpr std::int64_t pace_window_ns = 20'000'000;
// A helper on a processor for less of its work's wall time stops: three other runnable threads
// on each processor give a quarter, one other a half.
constexpr double least_share = 0.4;

std::int64_t clock_ns(clockid_t clock) noexcept {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return 0;
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

unsigned default_threads(const processor_view& view) {
  auto limit = static_cast<unsigned>(std::max<std::size_t>(view.mask.size(), 1));
  if (view.quota) limit = std::min(limit, std::max(*view.quota, 1u));
  limit = std::min(limit, default_thread_cap);
  if (!view.stat_before || !view.stat_after) return limit;
  const double free =
      free_processors(*view.stat_before, *view.stat_after, view.mask, view.own_processors);
  // 1.75 free processors round to 2 and 1.4 to 1; 0.3 still gives one thread.
  const auto nearest = static_cast<unsigned>(std::max(1.0, std::floor(free + 0.5)));
  return std::min(limit, nearest);
}

unsigned working_threads(unsigned requested) {
  if (requested != 0) return std::min(requested, most_threads);
  processor_view view;
  view.mask = allowed_processors();
  view.quota = quota_processors();
  return default_threads(view);
}

thread_pacing::thread_pacing(unsigned requested)
    : adaptive(requested == 0),
      started(requested != 0 ? std::min(requested, most_threads) : 1),
      start_ns(clock_ns(CLOCK_MONOTONIC)),
      start_cpu_ns(clock_ns(CLOCK_PROCESS_CPUTIME_ID)),
      caller(std::this_thread::get_id()) {
  if (adaptive) {
    mask = allowed_processors();
    processor_view view;
    view.mask = mask;
    view.quota = quota_processors();
    started = default_threads(view);
    // A lone thread has no helper to stop; without this text check_load returns at once.
    if (started > 1) stat_before = processor_times();
  }
  target = started;
}

unsigned thread_pacing::threads() const noexcept {
  return std::min(started, target.load(std::memory_order_relaxed));
}

// The caller's thread never stops, so that every piece of work is done.
thread_pacing::worker thread_pacing::join() {
  // Helper ranks count from 1 in order of joining, so rank 0 stays the caller's.
  return worker(*this, std::this_thread::get_id() == caller ? 0 : helper_ranks++);
}

thread_pacing::worker::worker(thread_pacing& pacing, unsigned rank) : pacing(&pacing), rank(rank) {}

void thread_pacing::worker::begin_work() noexcept {
  if (!pacing->adaptive || rank == 0 || paced) return;
  began_ns = clock_ns(CLOCK_MONOTONIC);
  began_cpu_ns = clock_ns(CLOCK_THREAD_CPUTIME_ID);
}

void thread_pacing::worker::end_work() noexcept {
  if (!pacing->adaptive || rank == 0 || paced) return;
  work_ns += clock_ns(CLOCK_MONOTONIC) - began_ns;
  work_cpu_ns += clock_ns(CLOCK_THREAD_CPUTIME_ID) - began_cpu_ns;
}

bool thread_pacing::worker::keeps_working() {
  if (retired) return false;
  if (!pacing->adaptive || rank == 0) return true;
  pacing->check_load(clock_ns(CLOCK_MONOTONIC));
  // With a target of 2, ranks 0 and 1 go on and the higher ones stop, for good.
  if (rank >= pacing->target.load(std::memory_order_relaxed)) {
    retired = true;
    return false;
  }
  if (paced || work_ns < pace_window_ns) return true;
  paced = true;
  // The pace is judged once: 6 ms on a processor in 20 ms of work is 0.3 and retires the helper, 9
  // ms is 0.45 and keeps it.
  retired = static_cast<double>(work_cpu_ns) < least_share * static_cast<double>(work_ns);
  return !retired;
}

void thread_pacing::check_load(std::int64_t now_ns) {
  // The plain load spares later calls the atomic write; the exchange then lets just one thread
  // through to read /proc/stat.
  if (!stat_before || now_ns - start_ns < load_window_ns ||
      load_checked.load(std::memory_order_relaxed) || load_checked.exchange(true)) {
    return;
  }
  const double own = static_cast<double>(clock_ns(CLOCK_PROCESS_CPUTIME_ID) - start_cpu_ns) /
                     static_cast<double>(now_ns - start_ns);
  // The quota can be left out because started already respects it and caps the new target.
  const processor_view view{.mask = mask,
                            .quota = std::nullopt,
                            .stat_before = stat_before,
                            .stat_after = processor_times(),
                            .own_processors = own};
  target.store(std::min(started, default_threads(view)), std::memory_order_relaxed);
}

}  // namespace gronfel_detail
