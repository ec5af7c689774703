/*
 * Reads and writes at 64-bit offsets or at the descriptor's own position, returning what the
 * system call returns: a byte count, which may be short, or -1 with errno set. Offsets that off_t
 * cannot hold are refused before any call. In the portable build a transfer at an offset moves the
 * shared file position, so it and write_next take one process-wide lock.
 */
#include "system/positional_io.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "system/portable.hpp"

#if GRONFEL_PORTABLE
#include <mutex>
#endif

namespace gronfel_detail {
namespace {

bool beyond_offsets(std::uint64_t offset) {
  // Compared while unsigned: cast to off_t first, a larger offset would turn negative.
  return offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

#if GRONFEL_PORTABLE
// A seek and its read or write are one step, whichever thread makes it.
std::mutex& file_position_lock() {
  static std::mutex lock;
  return lock;
}

template <typename transfer_function>
ssize_t at_offset(int descriptor, std::uint64_t offset, transfer_function transfer) {
  const std::lock_guard<std::mutex> held(file_position_lock());
  const off_t position = ::lseek(descriptor, 0, SEEK_CUR);
  // A descriptor that cannot seek, such as a pipe, ends here with nothing transferred.
  if (position < 0) return -1;
  if (::lseek(descriptor, static_cast<off_t>(offset), SEEK_SET) < 0) return -1;
  const ssize_t moved = transfer();
  // The seek back may change errno, which the caller needs to explain a failed transfer.
  const int error = errno;
  ::lseek(descriptor, position, SEEK_SET);
  errno = error;
  return moved;
}
#endif

}  // namespace

ssize_t read_at(int descriptor, void* out, std::size_t size, std::uint64_t offset) {
  if (beyond_offsets(offset)) {
    errno = EOVERFLOW;
    return -1;
  }
#if GRONFEL_PORTABLE
  return at_offset(descriptor, offset, [&] { return ::read(descriptor, out, size); });
#else
  return ::pread(descriptor, out, size, static_cast<off_t>(offset));
#endif
}

ssize_t write_at(int descriptor, const void* data, std::size_t size, std::uint64_t offset) {
  if (beyond_offsets(offset)) {
    errno = EFBIG;
    return -1;
  }
#if GRONFEL_PORTABLE
  return at_offset(descriptor, offset, [&] { return ::write(descriptor, data, size); });
#else
  return ::pwrite(descriptor, data, size, static_cast<off_t>(offset));
#endif
}

ssize_t write_at(int descriptor, const iovec* pieces, int count, std::uint64_t offset) {
  if (beyond_offsets(offset)) {
    errno = EFBIG;
    return -1;
  }
#if GRONFEL_PORTABLE
  return at_offset(descriptor, offset, [&] { return ::writev(descriptor, pieces, count); });
#else
  return ::pwritev(descriptor, pieces, count, static_cast<off_t>(offset));
#endif
}

ssize_t write_next(int descriptor, const iovec* pieces, int count) {
#if GRONFEL_PORTABLE
  // Without the lock this write could land where another thread's at_offset has just moved the
  // position.
  const std::lock_guard<std::mutex> held(file_position_lock());
#endif
  return ::writev(descriptor, pieces, count);
}

ssize_t write_next(int descriptor, const void* data, std::size_t size) {
#if GRONFEL_PORTABLE
  const std::lock_guard<std::mutex> held(file_position_lock());
#endif
  return ::write(descriptor, data, size);
}

}  // namespace gronfel_detail
