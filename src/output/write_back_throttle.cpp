#include "output/write_back_throttle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "system/portable.hpp"

namespace gronfel_detail {
namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

std::uint64_t most_offset() {
  return static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

bool fits_offset(std::uint64_t end) { return end <= most_offset(); }

std::uint64_t page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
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
#if !GRONFEL_PORTABLE && defined(SYNC_FILE_RANGE_WRITE)
  // Sent to the disk now; a portable build has no such call and leaves it to the kernel.
  ::sync_file_range(descriptor, static_cast<off_t>(offset), static_cast<off_t>(size),
                    SYNC_FILE_RANGE_WRITE);
#endif
  try {
    std::unique_lock lock(mutex);
    pending.emplace_back(offset, end);
    settle_below(end > budget ? end - budget : 0, lock);
  } catch (...) {
    // Without room to note the range the file is written as it would be without a limit.
  }
}

void write_back_throttle::settle_below(std::uint64_t cut, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    const std::vector<range> taken = take_below(cut);
    if (!taken.empty()) {
      settling.push_back(taken.front().first);
      lock.unlock();
      for (const range& bytes : taken) settle(bytes);
      lock.lock();
      settling.erase(std::find(settling.begin(), settling.end(), taken.front().first));
      settled.notify_all();
      continue;
    }
    // Another thread may still be settling bytes below the cut.
    if (std::none_of(settling.begin(), settling.end(),
                     [cut](std::uint64_t first) { return first < cut; })) {
      return;
    }
    settled.wait(lock);
  }
}

std::vector<write_back_throttle::range> write_back_throttle::take_below(std::uint64_t cut) {
  std::vector<range> taken;
  for (auto bytes = pending.begin(); bytes != pending.end();) {
    if (bytes->first >= cut) {
      ++bytes;
      continue;
    }
    taken.emplace_back(bytes->first, std::min(bytes->second, cut));
    if (bytes->second > cut) {
      bytes->first = cut;
      ++bytes;
    } else {
      bytes = pending.erase(bytes);
    }
  }
  std::sort(taken.begin(), taken.end());
  std::vector<range> joined;
  for (const range& bytes : taken) {
    if (!joined.empty() && joined.back().second >= bytes.first) {
      joined.back().second = std::max(joined.back().second, bytes.second);
    } else {
      joined.push_back(bytes);
    }
  }
  return joined;
}

void write_back_throttle::settle(const range& bytes) const noexcept {
  // Whole pages: the kernel would keep a page the range only touches, and it drops no page that
  // is dirty or under writeback, so a neighbour's bytes are safe.
  static const std::uint64_t page = page_size();
  const std::uint64_t first = bytes.first / page * page;
  const std::uint64_t end = std::min((bytes.second + page - 1) / page * page, most_offset());
  const auto offset = static_cast<off_t>(first);
  const auto length = static_cast<off_t>(end - first);
#if !GRONFEL_PORTABLE && defined(SYNC_FILE_RANGE_WRITE)
  // Written back, so that the pages are clean and can go.
  ::sync_file_range(
      descriptor, offset, length,
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
#endif
  ::posix_fadvise(descriptor, offset, length, POSIX_FADV_DONTNEED);
}

}  // namespace gronfel_detail
