#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace gronfel_detail {

// The most of a table a writer under a memory limit keeps dirty or under writeback:
// limit / 16, at least 1 MiB and at most 64 MiB.
std::uint64_t write_back_budget(std::uint64_t limit) noexcept;

// Keeps at most about `budget` bytes of a file that is being written dirty or under writeback. A
// memory control group charges the file's page cache to the run, and pages the kernel still has
// to write back are pages it cannot reclaim at once: with too many of them it kills the run
// instead. Every range is sent to the disk as soon as it is written; then its writer waits until
// everything written more than `budget` bytes before the range's end is on the disk and dropped
// from the page cache. Ranges may be written in any order, from several threads at once: beyond
// the budget stand the ranges the threads are writing and those they are settling, about two a
// thread.
class write_back_throttle {
 public:
  write_back_throttle(int descriptor, std::uint64_t budget);
  write_back_throttle(const write_back_throttle&) = delete;
  write_back_throttle& operator=(const write_back_throttle&) = delete;

  // After bytes offset .. offset + size - 1 are written. A file system that takes no such hints
  // is written as before.
  void written(std::uint64_t offset, std::uint64_t size) noexcept;

 private:
  using range = std::pair<std::uint64_t, std::uint64_t>;  // first byte, end

  // Waits until no byte written below `cut` is left in the page cache: settles what is pending
  // below it, then waits for the other threads settling bytes there.
  void settle_below(std::uint64_t cut, std::unique_lock<std::mutex>& lock);
  // Takes the parts of the pending ranges below `cut` out of them, joined where they touch.
  std::vector<range> take_below(std::uint64_t cut);
  void settle(const range& bytes) const noexcept;

  const int descriptor;
  const std::uint64_t budget;
  std::mutex mutex;
  std::condition_variable settled;
  // Ranges written and not yet taken to be dropped, in no order, and the first byte of what
  // each settling thread took.
  std::vector<range> pending;
  std::vector<std::uint64_t> settling;
};

}  // namespace gronfel_detail
