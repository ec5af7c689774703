// Preloaded by the short write test: every write, positional or not, of one buffer or several,
// of more than one byte to a descriptor past standard error takes only the first half of its
// bytes, as a file system or a signal may make it do, so that the caller must write the rest
// itself.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "shim_next.hpp"

namespace {

using shim::next;

size_t shortened(int descriptor, size_t size) {
  return descriptor > 2 && size > 1 ? size / 2 : size;
}

// The first half of the pieces' bytes, in at most `count` pieces of `room`; returns the count.
int first_half(int descriptor, const iovec* pieces, int count, iovec* room) {
  size_t total = 0;
  for (int piece = 0; piece < count; ++piece) total += pieces[piece].iov_len;
  size_t left = shortened(descriptor, total);
  int used = 0;
  for (int piece = 0; piece < count && left > 0; ++piece) {
    room[used] = pieces[piece];
    if (room[used].iov_len > left) room[used].iov_len = left;
    left -= room[used].iov_len;
    ++used;
  }
  return used;
}

// Pieces a call of the writer hands over at most.
constexpr int most_pieces = 64;

}  // namespace

extern "C" {

ssize_t write(int descriptor, const void* data, size_t size) {
  using write_function = ssize_t (*)(int, const void*, size_t);
  return next<write_function>("write")(descriptor, data, shortened(descriptor, size));
}

ssize_t pwrite(int descriptor, const void* data, size_t size, off_t offset) {
  using pwrite_function = ssize_t (*)(int, const void*, size_t, off_t);
  return next<pwrite_function>("pwrite")(descriptor, data, shortened(descriptor, size), offset);
}

ssize_t pwrite64(int descriptor, const void* data, size_t size, off_t offset)
    __attribute__((alias("pwrite")));

ssize_t writev(int descriptor, const iovec* pieces, int count) {
  using writev_function = ssize_t (*)(int, const iovec*, int);
  if (count > most_pieces) return next<writev_function>("writev")(descriptor, pieces, count);
  iovec room[most_pieces];
  return next<writev_function>("writev")(descriptor, room,
                                         first_half(descriptor, pieces, count, room));
}

ssize_t pwritev(int descriptor, const iovec* pieces, int count, off_t offset) {
  using pwritev_function = ssize_t (*)(int, const iovec*, int, off_t);
  if (count > most_pieces)
    return next<pwritev_function>("pwritev")(descriptor, pieces, count, offset);
  iovec room[most_pieces];
  return next<pwritev_function>("pwritev")(descriptor, room,
                                           first_half(descriptor, pieces, count, room), offset);
}

ssize_t pwritev64(int descriptor, const iovec* pieces, int count, off_t offset)
    __attribute__((alias("pwritev")));
}
