#include "input/marker_scan.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

namespace gronfel_detail {
namespace {

// Hands visit(chunk, offset, length) the bytes from..to - 1 one chunk at a time, each with the
// `overlap` bytes after it where the input has them, until visit returns false.
template <typename visitor>
void for_each_chunk(const input_source& input, std::uint64_t from, std::uint64_t to,
                    std::size_t overlap, visitor&& visit) {
  if (input.is_in_memory()) {
    const std::span<const unsigned char> all = input.memory();
    if (from < to) visit(all.subspan(from, to - from), from, to - from);
    return;
  }
  std::vector<unsigned char> buffer;
  std::uint64_t chunk = first_scan_chunk_bytes;
  for (std::uint64_t offset = from; offset < to; offset += chunk, chunk = next_scan_chunk(chunk)) {
    const std::uint64_t length = std::min<std::uint64_t>(chunk, to - offset);
    const std::uint64_t fetched = std::min<std::uint64_t>(length + overlap, input.size() - offset);
    buffer.resize(static_cast<std::size_t>(fetched));
    input.read(offset, buffer);
    if (!visit(std::span<const unsigned char>(buffer), offset, length)) return;
  }
}

constexpr std::uint8_t no_slot = 0xff;

// The slot of the key of each pair of bytes after a '|'; on the heap, so that a caller on a
// small thread stack is safe, and of bytes, so that it stays in the cache.
std::vector<std::uint8_t> key_slots() {
  std::vector<std::uint8_t> slots(key_table_bytes, no_slot);
  for (std::size_t slot = 0; slot < marker_count; ++slot) {
    const std::string_view key = markers[slot].key;
    slots[static_cast<unsigned char>(key[1]) * 256u + static_cast<unsigned char>(key[2])] =
        static_cast<std::uint8_t>(slot);
  }
  return slots;
}

// The scan's state: first occurrences found, and the ordinary blocks still waiting for a ';'.
struct scan_state {
  block_ranges blocks;
  std::uint64_t channel_names = 0;
  std::array<std::uint64_t, marker_count> starts{};
  std::vector<std::size_t> open;
  std::size_t missing = marker_count;
};

// Every key whose '|' lies in the chunk's first `length` bytes and whose bytes are all in it.
void find_keys(std::span<const unsigned char> chunk, std::uint64_t offset, std::size_t length,
               const std::vector<std::uint8_t>& slots, scan_state& state) {
  if (chunk.size() < key_size) return;
  const unsigned char* const begin = chunk.data();
  const std::size_t last = std::min(length, chunk.size() - (key_size - 1));
  for (std::size_t position = 0; state.missing > 0 && position < last; ++position) {
    const void* bar = std::memchr(begin + position, '|', last - position);
    if (bar == nullptr) break;
    position = static_cast<std::size_t>(static_cast<const unsigned char*>(bar) - begin);
    const std::uint8_t slot = slots[begin[position + 1] * 256u + begin[position + 2]];
    if (slot == channel_name_element.slot && state.starts[data_slot] == 0) ++state.channel_names;
    if (slot == no_slot || state.starts[slot] != 0 || state.blocks[slot]) continue;
    state.starts[slot] = offset + position + 1;
    --state.missing;
    if (slot != data_slot) state.open.push_back(slot);
  }
}

// Closes every open block whose first ';' lies in the chunk's first `length` bytes.
void close_blocks(std::span<const unsigned char> chunk, std::uint64_t offset, std::size_t length,
                  scan_state& state) {
  std::erase_if(state.open, [&](std::size_t slot) {
    const std::uint64_t start = state.starts[slot] - 1;
    const std::size_t from = start > offset ? static_cast<std::size_t>(start - offset) : 0;
    if (from >= length) return false;
    const void* semicolon = std::memchr(chunk.data() + from, ';', length - from);
    if (semicolon == nullptr) return false;
    const auto end = offset + static_cast<std::uint64_t>(
                                  static_cast<const unsigned char*>(semicolon) - chunk.data());
    state.blocks[slot] = byte_range{start, end - start};
    return true;
  });
}

// Where the data block's samples begin: after the fourth comma of the block; nothing when it
// has fewer.
std::optional<std::uint64_t> sample_bytes_start(const input_source& input, byte_range block) {
  std::optional<std::uint64_t> start;
  std::size_t commas = 0;
  for_each_chunk(
      input, block.offset, block.end(), 0,
      [&](std::span<const unsigned char> chunk, std::uint64_t offset, std::uint64_t length) {
        const auto* cursor = chunk.data();
        const auto* const end = chunk.data() + length;
        while (cursor < end) {
          const void* comma = std::memchr(cursor, ',', static_cast<std::size_t>(end - cursor));
          if (comma == nullptr) break;
          cursor = static_cast<const unsigned char*>(comma) + 1;
          if (++commas == data_leading_elements + 1) {
            start = offset + static_cast<std::uint64_t>(cursor - chunk.data());
            return false;
          }
        }
        return true;
      });
  return start;
}

}  // namespace

scanned_blocks find_blocks(const input_source& input) {
  const std::vector<std::uint8_t> slots = key_slots();
  scan_state state;
  const std::uint64_t size = input.size();
  for_each_chunk(
      input, 0, size, key_size - 1,
      [&](std::span<const unsigned char> chunk, std::uint64_t offset, std::uint64_t length) {
        find_keys(chunk, offset, static_cast<std::size_t>(length), slots, state);
        close_blocks(chunk, offset, static_cast<std::size_t>(length), state);
        return state.missing > 0 || !state.open.empty();
      });
  // An ordinary block without a ';' runs to the end of the input.
  for (const std::size_t slot : state.open) {
    state.blocks[slot] = byte_range{state.starts[slot] - 1, size - (state.starts[slot] - 1)};
  }
  scanned_blocks found{state.blocks, std::nullopt, state.channel_names};
  if (state.starts[data_slot] != 0) {
    const std::uint64_t start = state.starts[data_slot] - 1;
    const byte_range block{start, size - 1 - start};
    found.blocks[data_slot] = block;
    if (const std::optional<std::uint64_t> samples = sample_bytes_start(input, block)) {
      found.samples = byte_range{*samples, block.end() - *samples};
    }
  }
  return found;
}

}  // namespace gronfel_detail
