#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "system/memory_limit.hpp"

namespace gronfel_detail {

// What the reader and a run hold at their peak. Nothing is held for the samples: they are read
// from the input as they are needed (F: file bytes, n: samples, e: elements of a block).
//   opening         a regular file: nothing; a pipe or device is read whole, into a buffer that
//                   doubles as the bytes come, old and new buffer alive while the bytes move  F
//   find_markers    the scan's table of keys and, for a file, its chunk buffer; then a file's
//                   header blocks, copied once (the data block: its bytes before the samples,
//                   at least the 512 the report shows); the caller's bytes: nothing
//   split_segments  per element a view of 16 bytes                                           16e
//   convert_data    the decoded values, 8 bytes a value (the program does not decode)       8n
//   write_data      the table writer's buffers, table_writer_bytes; the table is never held
// Each check compares what the process holds now, the part its stage is about to add and the
// margin below against the limit that applies.
namespace memory_model {

// Before a pipe's buffer grows to `grown` bytes, the half it had and the new one.
constexpr std::uint64_t stream_growth_bytes(std::uint64_t grown) { return grown + grown / 2; }

// The scan's table of keys, and the chunk it reads a file into with the two bytes after it.
constexpr std::uint64_t scan_bytes(std::uint64_t table, std::uint64_t chunk) {
  return table + (chunk == 0 ? 0 : chunk + 2);
}

constexpr std::uint64_t element_list_bytes(std::uint64_t elements) {
  return elements * sizeof(std::string_view);
}

constexpr std::uint64_t value_bytes(std::uint64_t values) { return values * sizeof(double); }

// What the kernel counts beyond the process's resident pages: page tables (8 bytes a 4 KiB
// page), the slack of the allocator's blocks, thread stacks and the kernel's own buffers, and the
// dirty pages of the output the kernel has not yet written back; with a round 8 MiB for the
// fixed part, 1/32 of what is added covers the rest.
constexpr std::uint64_t margin_bytes(std::uint64_t added) { return (8u << 20) + added / 32; }

// What a process that holds `own` bytes needs to add `added` more.
constexpr std::uint64_t needed_bytes(std::uint64_t own, std::uint64_t added) {
  return own + added + margin_bytes(added);
}

}  // namespace memory_model

// Throws gronfel_error naming the input ("out of memory: ...") when adding `added` bytes would
// pass the limit, where the kernel would kill the process instead.
void check_memory(const std::string& path, std::uint64_t added, const memory_limit& limit);
// The same against the limit that applies now.
void check_memory(const std::string& path, std::uint64_t added);

}  // namespace gronfel_detail
