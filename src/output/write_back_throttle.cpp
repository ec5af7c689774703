#include "output/write_back_throttle.hpp"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <limits>

namespace gronfel_detail {
namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

bool fits_offset(std::uint64_t end) {
  return end <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

}  // namespace

std::uint64_t write_back_budget(std::uint64_t limit) noexcept {
  return std::clamp(limit / 16, mib, 64 * mib);
}

write_back_throttle::write_back_throttle(int descriptor, std::uint64_t budget)
    : descriptor(descriptor), budget(budget) {}

void write_back_throttle::written(std::uint64_t offset, std::uint64_t size) noexcept {
  const std::uint64_t end = offset + size;
  if (size == 0 || end < offset || !fits_offset(end)) return;
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(descriptor, static_cast<off_t>(offset), static_cast<off_t>(size),
                    SYNC_FILE_RANGE_WRITE);
#endif
  try {
    std::unique_lock lock(mutex);
    join(offset, end);
    settle_behind(lock);
  } catch (...) {
    // Without room to note the range the file is written as it would be without a limit.
  }
}

void write_back_throttle::join(std::uint64_t offset, std::uint64_t end) {
  if (offset > prefix) {
    ahead.emplace_back(offset, end);
    return;
  }
  prefix = std::max(prefix, end);
  // Ranges that the prefix now reaches join it, in whatever order they came.
  for (bool joined = true; joined;) {
    joined = false;
    for (auto range = ahead.begin(); range != ahead.end(); ++range) {
      if (range->first > prefix) continue;
      prefix = std::max(prefix, range->second);
      ahead.erase(range);
      joined = true;
      break;
    }
  }
}

void write_back_throttle::settle_behind(std::unique_lock<std::mutex>& lock) {
  const auto behind = [this] { return prefix > budget ? prefix - budget : 0; };
  const std::uint64_t target = behind();
  while (dropped < target) {
    if (settling) {
      dropped_changed.wait(lock);
      continue;
    }
    // As far as the prefix is now, for the threads that wait too: the disk takes one range at a
    // time at its own pace.
    settling = true;
    const std::uint64_t from = dropped;
    const std::uint64_t to = behind();
    lock.unlock();
    settle(from, to);
    lock.lock();
    dropped = to;
    settling = false;
    dropped_changed.notify_all();
  }
}

void write_back_throttle::settle(std::uint64_t from, std::uint64_t to) const noexcept {
  const auto offset = static_cast<off_t>(from);
  const auto length = static_cast<off_t>(to - from);
#ifdef SYNC_FILE_RANGE_WRITE
  // Written back, so that the pages are clean and can go.
  ::sync_file_range(
      descriptor, offset, length,
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
#endif
  ::posix_fadvise(descriptor, offset, length, POSIX_FADV_DONTNEED);
}

}  // namespace gronfel_detail
