#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "input/input_source.hpp"
#include "input/markers.hpp"

namespace gronfel_detail {

// A part of the input: bytes offset .. offset + size - 1.
struct byte_range {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t end() const { return offset + size; }
};

using block_ranges = std::array<std::optional<byte_range>, marker_count>;

// A file is read in chunks of at most this size; bytes in memory are one chunk. The first chunk
// is small, as the header blocks usually fill only the first few KiB, and each next one is twice
// as large as the one before.
inline constexpr std::size_t scan_chunk_bytes = std::size_t{1} << 20;
inline constexpr std::size_t first_scan_chunk_bytes = std::size_t{64} << 10;
constexpr std::uint64_t next_scan_chunk(std::uint64_t chunk) {
  return chunk < scan_chunk_bytes ? 2 * chunk : chunk;
}
// The scan's table of the keys, one byte per pair of bytes after a '|'.
inline constexpr std::size_t key_table_bytes = 256 * 256;

// What the scan finds in the input.
struct scanned_blocks {
  // Per marker, its block: from the first occurrence of its key to the first ';' at or after it
  // (or the end of the input); the data block to the input's last byte, that byte left out.
  // Nothing for a key that does not occur.
  block_ranges blocks;
  // The data block's samples: after the block's fourth comma to its end; nothing when the block
  // has fewer commas or there is no data block.
  std::optional<byte_range> samples;
  // The occurrences of the channel name's key before the first data key (in the whole input
  // when there is none): the bytes after it are samples, where any bytes may occur.
  std::uint64_t channel_names = 0;
};

// Reads the input a chunk at a time and stops once every key is found, every block is closed
// and the data block's samples are found.
scanned_blocks find_blocks(const input_source& input);

}  // namespace gronfel_detail
