#include "output/write_back_throttle.hpp"

#include <fcntl.h>

#include <algorithm>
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
  std::pair<std::uint64_t, std::uint64_t> behind{0, 0};
  try {
    behind = advance(offset, end);
  } catch (...) {
    // Without room to note the range the file is written as it would be without a limit.
    return;
  }
  if (behind.second > behind.first) settle(behind.first, behind.second);
}

std::pair<std::uint64_t, std::uint64_t> write_back_throttle::advance(std::uint64_t offset,
                                                                     std::uint64_t end) {
  const std::lock_guard lock(mutex);
  if (offset > prefix) {
    ahead.emplace_back(offset, end);
  } else {
    prefix = std::max(prefix, end);
  }
  // Ranges that the prefix now reaches join it, in any order they came.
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
  const std::uint64_t target = prefix > budget ? prefix - budget : 0;
  if (target <= settled) return {0, 0};
  return {std::exchange(settled, target), target};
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
