#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "output/output_file.hpp"

namespace gronfel_detail {

// Every write of a table but its first and last starts and ends on a multiple of this, the
// file's blocks: the page cache fills whole, aligned ranges fastest, and no two writes share a
// page. No write covers more than one block, so none covers an aligned 2 MiB range, which the
// page cache would fill with large, slow-to-fill folios.
inline constexpr std::size_t block_bytes = std::size_t{1} << 20;

inline std::uint64_t block_start(std::uint64_t offset) noexcept {
  return offset / block_bytes * block_bytes;
}

// Writes the pieces, one after the other, as the file's bytes from `offset` on: at that offset
// on a positional file, where the file stands otherwise; one write a block.
void write_blocks(output_file& file, std::uint64_t offset,
                  std::span<const std::string_view> pieces);

// Bytes for a file from `offset` on, written in whole blocks as they fill; the bytes after the
// last boundary are kept for what follows them.
class block_sink {
 public:
  block_sink(output_file& file, std::uint64_t offset) : file(file), offset(offset) {}

  void put(std::string_view text);
  // The bytes kept and the file offset of the first of them.
  std::string_view kept() const noexcept { return pending; }
  std::uint64_t kept_offset() const noexcept { return offset; }

 private:
  output_file& file;
  std::uint64_t offset;
  std::string pending;
};

}  // namespace gronfel_detail
