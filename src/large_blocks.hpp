#pragma once

#include <cstddef>

// The program's global operator new and delete keep the last large block freed for the next
// large allocation that fits it. Fresh memory costs a page fault for every 4 KiB on its first
// touch, so the console report's short-lived copies of a segment, its element list and the
// values then reuse one block instead of faulting in new ones. Only the program links this, not
// the library, and not in sanitizer builds, whose own new and delete catch misuse of memory.

// Blocks from this size on are kept when freed.
inline constexpr std::size_t large_block_bytes = std::size_t{16} << 20;

// The size of the block kept for reuse, 0 if none.
std::size_t kept_block_bytes() noexcept;

// Gives the kept block back to the system.
void release_kept_block() noexcept;
