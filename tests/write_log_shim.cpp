// Preloaded by the aligned write tests: every write, positional or not, to a regular file past
// standard error is noted in the file WRITE_LOG names as a line "OFFSET SIZE", the offset where
// the bytes land, before the write goes ahead unchanged.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shim_next.hpp"

namespace {

using shim::next;

using write_function = ssize_t (*)(int, const void*, size_t);

int log_descriptor() {
  static const int descriptor = [] {
    const char* path = std::getenv("WRITE_LOG");
    return path == nullptr ? -1 : ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  return descriptor;
}

// Where a write without an offset lands: the end of a file open for appending, else its offset.
off_t position_of(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  struct stat status {};
  if (flags >= 0 && (flags & O_APPEND) != 0 && ::fstat(descriptor, &status) == 0) {
    return status.st_size;
  }
  return ::lseek(descriptor, 0, SEEK_CUR);
}

void note(int descriptor, off_t offset, size_t size) {
  struct stat status {};
  const int log = log_descriptor();
  if (descriptor <= 2 || log < 0 || descriptor == log || ::fstat(descriptor, &status) != 0 ||
      !S_ISREG(status.st_mode) || size == 0) {
    return;
  }
  char line[64];
  const int length =
      std::snprintf(line, sizeof line, "%lld %zu\n", static_cast<long long>(offset), size);
  next<write_function>("write")(log, line, static_cast<size_t>(length));
}

size_t total(const iovec* pieces, int count) {
  size_t size = 0;
  for (int piece = 0; piece < count; ++piece) size += pieces[piece].iov_len;
  return size;
}

}  // namespace

extern "C" {

ssize_t write(int descriptor, const void* data, size_t size) {
  note(descriptor, position_of(descriptor), size);
  return next<write_function>("write")(descriptor, data, size);
}

ssize_t writev(int descriptor, const iovec* pieces, int count) {
  note(descriptor, position_of(descriptor), total(pieces, count));
  using writev_function = ssize_t (*)(int, const iovec*, int);
  return next<writev_function>("writev")(descriptor, pieces, count);
}

ssize_t pwrite(int descriptor, const void* data, size_t size, off_t offset) {
  note(descriptor, offset, size);
  using pwrite_function = ssize_t (*)(int, const void*, size_t, off_t);
  return next<pwrite_function>("pwrite")(descriptor, data, size, offset);
}

ssize_t pwrite64(int descriptor, const void* data, size_t size, off_t offset)
    __attribute__((alias("pwrite")));

ssize_t pwritev(int descriptor, const iovec* pieces, int count, off_t offset) {
  note(descriptor, offset, total(pieces, count));
  using pwritev_function = ssize_t (*)(int, const iovec*, int, off_t);
  return next<pwritev_function>("pwritev")(descriptor, pieces, count, offset);
}

ssize_t pwritev64(int descriptor, const iovec* pieces, int count, off_t offset)
    __attribute__((alias("pwritev")));
}
