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
// instead. Every range written is sent to the disk at once; then, once all bytes up to some
// offset are written, the writer waits until the range `budget` behind that offset is on the
// disk and dropped from the page cache. Ranges may be written in any order, from several threads
// at once; beyond the budget stand only the ranges the threads are writing.
class write_back_throttle {
 public:
  write_back_throttle(int descriptor, std::uint64_t budget);
  write_back_throttle(const write_back_throttle&) = delete;
  write_back_throttle& operator=(const write_back_throttle&) = delete;

  // After bytes offset .. offset + size - 1 are written. A file system that takes no such hints
  // is written as before.
  void written(std::uint64_t offset, std::uint64_t size) noexcept;

 private:
  // Moves the written prefix on by the range.
  void join(std::uint64_t offset, std::uint64_t end);
  // Waits until every byte `budget` behind the prefix is dropped, one thread settling for all.
  void settle_behind(std::unique_lock<std::mutex>& lock);
  void settle(std::uint64_t from, std::uint64_t to) const noexcept;

  const int descriptor;
  const std::uint64_t budget;
  std::mutex mutex;
  std::condition_variable dropped_changed;
  // Every byte below `prefix` is written; every byte below `dropped` is written back and dropped.
  std::uint64_t prefix = 0;
  std::uint64_t dropped = 0;
  bool settling = false;
  // Ranges written beyond the prefix, from threads ahead of a slower one.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ahead;
};

}  // namespace gronfel_detail
