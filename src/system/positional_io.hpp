#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace gronfel_detail {

// pread, pwrite and write with offsets of 64 bits. With GRONFEL_PORTABLE they seek and then read
// or write, one call at a time, and put the file position back: the WebAssembly system
// interface's pread and pwrite keep only the low 32 bits of the offset.
ssize_t read_at(int descriptor, void* out, std::size_t size, std::uint64_t offset);
ssize_t write_at(int descriptor, const void* data, std::size_t size, std::uint64_t offset);
ssize_t write_next(int descriptor, const void* data, std::size_t size);
// The same for the bytes of several pieces, one after the other, in one call: pwritev and
// writev; with GRONFEL_PORTABLE a seek and writev.
ssize_t write_at(int descriptor, const iovec* pieces, int count, std::uint64_t offset);
ssize_t write_next(int descriptor, const iovec* pieces, int count);

}  // namespace gronfel_detail
