/*
 * Gathers scattered text into writes that end at block boundaries: block_sink::put holds back an
 * unfinished block and hands each completed one to write_blocks, which cuts its pieces at those
 * boundaries.
 */
#include "table/block_writes.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <array>

namespace gronfel_detail {

void write_blocks(output_file& file, std::uint64_t offset,
                  std::span<const std::string_view> pieces) {
  // Few pieces, each shorter than a block, make up one block.
  constexpr std::size_t most_pieces = 8;
  std::size_t piece = 0;
  std::size_t used = 0;
  while (piece < pieces.size()) {
    std::array<iovec, most_pieces> block{};
    std::size_t count = 0;
    std::uint64_t room = block_start(offset) + block_bytes - offset;
    const std::uint64_t first = offset;
    for (; piece < pieces.size() && room > 0 && count < most_pieces; used = 0, ++piece) {
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(room, pieces[piece].size() - used));
      if (take > 0) block[count++] = {const_cast<char*>(pieces[piece].data() + used), take};
      room -= take;
      offset += take;
      // The break skips the loop's used = 0, so the next block resumes inside this same piece.
      if (used + take < pieces[piece].size()) {
        used += take;
        break;
      }
    }
    // Only empty pieces were left, so there is nothing to write.
    if (count == 0) continue;
    const std::span<const iovec> parts(block.data(), count);
    if (file.positional()) {
      file.write_at(first, parts);
    } else {
      file.write(parts);
    }
  }
}

void block_sink::put(std::string_view text) {
  while (!text.empty()) {
    const std::uint64_t end = offset + pending.size();
    const std::size_t room = static_cast<std::size_t>(block_start(end) + block_bytes - end);
    // Text that exactly fills the block is written now, so pending always stops short of a
    // boundary. With 4 bytes of room, 10 bytes send 4 and keep 6.
    if (text.size() < room) {
      pending += text;
      return;
    }
    const std::string_view pieces[] = {pending, text.substr(0, room)};
    write_blocks(file, offset, pieces);
    offset = end + room;
    // Cleared only after the write, because pieces views these bytes.
    pending.clear();
    text.remove_prefix(room);
  }
}

}  // namespace gronfel_detail
