#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace gronfel_detail {

// The most of a table a writer under a memory limit keeps dirty or under writeback:
// limit / 16, at least 1 MiB and at most 64 MiB.
std::uint64_t write_back_budget(std::uint64_t limit) noexcept;

// Keeps at most `budget` bytes of a file that is being written dirty or under writeback. A
// memory control group charges the file's page cache to the run, and pages the kernel still has
// to write back are pages it cannot reclaim: with too many of them it kills the run instead.
// Every range written is sent to the disk at once, and once all bytes up to some offset are
// written, the range `budget` behind it is waited for and dropped from the page cache. Ranges
// may be written in any order, from several threads at once.
class write_back_throttle {
 public:
  write_back_throttle(int descriptor, std::uint64_t budget);
  write_back_throttle(const write_back_throttle&) = delete;
  write_back_throttle& operator=(const write_back_throttle&) = delete;

  // After bytes offset .. offset + size - 1 are written. A file system that takes no such hints
  // is written as before.
  void written(std::uint64_t offset, std::uint64_t size) noexcept;

 private:
  // Moves the written prefix on by the range; returns the range now `budget` behind it that is
  // not yet settled, which the caller settles.
  std::pair<std::uint64_t, std::uint64_t> advance(std::uint64_t offset, std::uint64_t end);
  void settle(std::uint64_t from, std::uint64_t to) const noexcept;

  const int descriptor;
  const std::uint64_t budget;
  std::mutex mutex;
  // Every byte below `prefix` is written; every byte below `settled` is written back and dropped,
  // or is being so.
  std::uint64_t prefix = 0;
  std::uint64_t settled = 0;
  // Ranges written beyond the prefix, from threads ahead of a slower one.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ahead;
};

}  // namespace gronfel_detail
