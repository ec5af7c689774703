// Preloaded into the converter by the memory limit tests: watches how the table is written back.
// When the process ends it writes to the file WRITE_BACK_SHIM_REPORT one line
//   starts S waits W drops D written B most_unsettled U
// S: sync_file_range calls that start the writeback of a range, W: those that wait for one to be
// written, D: posix_fadvise calls that drop a range from the page cache, B: the furthest end of
// any pwrite or pwritev, U: the most bytes ever written by them beyond the furthest range
// dropped, so far.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "shim_next.hpp"

namespace {

std::atomic<std::uint64_t> starts{0};
std::atomic<std::uint64_t> waits{0};
std::atomic<std::uint64_t> drops{0};
std::atomic<std::uint64_t> written_end{0};
std::atomic<std::uint64_t> dropped_end{0};
std::atomic<std::uint64_t> most_unsettled{0};

void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t candidate) {
  std::uint64_t seen = value.load();
  while (candidate > seen && !value.compare_exchange_weak(seen, candidate)) {
  }
}

using shim::next;

ssize_t note_write(ssize_t result, off_t offset) {
  if (result <= 0) return result;
  raise_to(written_end, static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(result));
  const std::uint64_t end = written_end.load();
  const std::uint64_t dropped = dropped_end.load();
  raise_to(most_unsettled, end > dropped ? end - dropped : 0);
  return result;
}

__attribute__((destructor)) void report() {
  const char* path = std::getenv("WRITE_BACK_SHIM_REPORT");
  if (path == nullptr) return;
  FILE* out = std::fopen(path, "w");
  if (out == nullptr) return;
  std::fprintf(out, "starts %llu waits %llu drops %llu written %llu most_unsettled %llu\n",
               static_cast<unsigned long long>(starts.load()),
               static_cast<unsigned long long>(waits.load()),
               static_cast<unsigned long long>(drops.load()),
               static_cast<unsigned long long>(written_end.load()),
               static_cast<unsigned long long>(most_unsettled.load()));
  std::fclose(out);
}

}  // namespace

extern "C" {

ssize_t pwrite(int descriptor, const void* data, size_t size, off_t offset) {
  using pwrite_function = ssize_t (*)(int, const void*, size_t, off_t);
  return note_write(next<pwrite_function>("pwrite")(descriptor, data, size, offset), offset);
}

ssize_t pwrite64(int descriptor, const void* data, size_t size, off_t offset)
    __attribute__((alias("pwrite")));

ssize_t pwritev(int descriptor, const iovec* pieces, int count, off_t offset) {
  using pwritev_function = ssize_t (*)(int, const iovec*, int, off_t);
  return note_write(next<pwritev_function>("pwritev")(descriptor, pieces, count, offset), offset);
}

ssize_t pwritev64(int descriptor, const iovec* pieces, int count, off_t offset)
    __attribute__((alias("pwritev")));

int sync_file_range(int descriptor, off_t offset, off_t length, unsigned int flags) {
  if ((flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    ++waits;
  } else if ((flags & SYNC_FILE_RANGE_WRITE) != 0) {
    ++starts;
  }
  using sync_function = int (*)(int, off_t, off_t, unsigned int);
  return next<sync_function>("sync_file_range")(descriptor, offset, length, flags);
}

int posix_fadvise(int descriptor, off_t offset, off_t length, int advice) {
  using fadvise_function = int (*)(int, off_t, off_t, int);
  const int result = next<fadvise_function>("posix_fadvise")(descriptor, offset, length, advice);
  if (advice == POSIX_FADV_DONTNEED && length > 0) {
    ++drops;
    raise_to(dropped_end, static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length));
  }
  return result;
}

int posix_fadvise64(int descriptor, off_t offset, off_t length, int advice)
    __attribute__((alias("posix_fadvise")));
}
