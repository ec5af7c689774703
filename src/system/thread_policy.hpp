#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gronfel_detail {

// Threads a job runs on when the caller leaves the choice: past about four writers the kernel's
// per-file write lock is the limit, and more threads only spin on it.
inline constexpr unsigned default_thread_cap = 4;
// Threads a caller may ask for; more would only hold buffers.
inline constexpr unsigned most_threads = 64;

// What the default thread count is chosen from.
struct processor_view {
  // The processors of the affinity mask.
  std::vector<unsigned> mask;
  // The processors of the control group's CPU quota, where it has one.
  std::optional<unsigned> quota;
  // Two texts of /proc/stat some time apart, and this process's processor time over the wall
  // time between them; without them, the processors count as free.
  std::optional<std::string> stat_before;
  std::optional<std::string> stat_after;
  double own_processors = 0;
};

// The threads a job on the default count runs on: the processors of the mask, no more than the
// quota's and default_thread_cap, and of those only as many as the other tasks of the system
// leave free on the processors of the mask (rounded to the nearest, at least 1).
unsigned default_threads(const processor_view& view);

// The threads a job on `requested` threads starts with: that many, at most most_threads, or
// for 0, the library's default, default_threads() of this process's mask and quota.
unsigned working_threads(unsigned requested);

// Lowers the threads of a job on the default count while it runs, to the ones the processors
// carry: a helper stops taking work once, over its first milliseconds of work, it was on a
// processor for less than 40% of the wall time, or once /proc/stat shows the other tasks leave
// fewer processors of the mask free than there are threads. Forced counts stay.
class thread_pacing {
 public:
  explicit thread_pacing(unsigned requested);
  thread_pacing(const thread_pacing&) = delete;
  thread_pacing& operator=(const thread_pacing&) = delete;

  // The threads to start a part of the job on: the ones that have not been found too many.
  unsigned threads() const noexcept;
  // Starts a part of the job on new threads, after every thread of the part before has ended.
  void new_part() noexcept { helper_ranks = 1; }

  // One thread's part of the job, made by join() on that thread.
  class worker {
   public:
    // Around the part of a piece of work that only computes, which the thread's time on a
    // processor is judged by: waits for a lock or a disk tell nothing of the processors.
    void begin_work() noexcept;
    void end_work() noexcept;
    // Whether the thread takes another piece of work; called between pieces.
    bool keeps_working();

   private:
    friend class thread_pacing;
    worker(thread_pacing& pacing, unsigned rank);

    thread_pacing* pacing;
    unsigned rank;
    bool retired = false;
    bool paced = false;
    // Wall and processor time of the work so far, and where the piece in progress began.
    std::int64_t work_ns = 0;
    std::int64_t work_cpu_ns = 0;
    std::int64_t began_ns = 0;
    std::int64_t began_cpu_ns = 0;
  };
  worker join();

 private:
  void check_load(std::int64_t now_ns);

  bool adaptive;
  unsigned started;
  std::vector<unsigned> mask;
  std::int64_t start_ns;
  std::int64_t start_cpu_ns;
  std::optional<std::string> stat_before;
  std::thread::id caller;
  std::atomic<unsigned> helper_ranks{1};
  std::atomic<bool> load_checked{false};
  std::atomic<unsigned> target;
};

}  // namespace gronfel_detail
