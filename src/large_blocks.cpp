#include "large_blocks.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Each block starts with its usable size; 16 bytes keep the memory after it aligned for any type.
struct alignas(16) block_header {
  std::size_t bytes;
};

// The program has one thread, but the language requires a replacement operator new and delete to
// be free of data races whoever calls them; one exchange per block of 16 MiB or more costs nothing.
std::atomic<block_header*> kept{nullptr};

void* memory_of(block_header* header) { return header + 1; }

block_header* header_of(void* memory) { return static_cast<block_header*>(memory) - 1; }

// A kept block serves a request it holds and does not waste more than half of.
bool serves(const block_header* block, std::size_t bytes) {
  return block->bytes >= bytes && block->bytes / 2 <= bytes;
}

void* allocate(std::size_t bytes) noexcept {
  if (bytes >= large_block_bytes) {
    if (block_header* block = kept.exchange(nullptr)) {
      if (serves(block, bytes)) return memory_of(block);
      // Given back before the new block is taken, so that keeping never raises the peak.
      std::free(block);
    }
  }
  if (bytes > static_cast<std::size_t>(-1) - sizeof(block_header)) return nullptr;
  auto* block = static_cast<block_header*>(std::malloc(sizeof(block_header) + bytes));
  if (block == nullptr) return nullptr;
  block->bytes = bytes;
  return memory_of(block);
}

void release(void* memory) noexcept {
  if (memory == nullptr) return;
  block_header* block = header_of(memory);
  if (block->bytes >= large_block_bytes) block = kept.exchange(block);
  std::free(block);
}

void* allocate_or_throw(std::size_t bytes) {
  for (;;) {
    if (void* memory = allocate(bytes)) return memory;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_or_null(std::size_t bytes) noexcept {
  try {
    return allocate_or_throw(bytes);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

std::size_t kept_block_bytes() noexcept {
  const block_header* block = kept.load();
  return block == nullptr ? 0 : block->bytes;
}

void release_kept_block() noexcept { std::free(kept.exchange(nullptr)); }

// The aligned forms stay the library's on purpose: the program allocates nothing over-aligned,
// and the library's aligned new and delete pair with each other, never with the blocks here.
void* operator new(std::size_t bytes) { return allocate_or_throw(bytes); }
void* operator new[](std::size_t bytes) { return allocate_or_throw(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocate_or_null(bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocate_or_null(bytes);
}
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { release(memory); }
