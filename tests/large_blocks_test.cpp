// The program's allocation policy: which freed block is kept and which request reuses it.
#include "large_blocks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

// Each row frees a block of `freed` bytes, which becomes the kept one, then asks for `request`.
TEST(large_blocks, a_kept_block_serves_a_request_it_holds_without_wasting_half) {
  struct step {
    const char* what;
    std::size_t freed;
    std::size_t request;
    bool reused;
  };
  const step steps[] = {
      {"same size", 32 * mib, 32 * mib, true},
      {"smaller, within half", 32 * mib, 16 * mib, true},
      {"one byte more", 32 * mib, 32 * mib + 1, false},
      {"less than half", 64 * mib, 31 * mib, false},
      {"small request", 32 * mib, 1024, false},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    release_kept_block();
    void* freed = ::operator new(s.freed);
    ::operator delete(freed);
    ASSERT_EQ(kept_block_bytes(), s.freed);
    void* taken = ::operator new(s.request);
    if (s.reused) {
      EXPECT_EQ(taken, freed);
    }
    // A large request takes the kept block or gives it back first, so keeping never adds to
    // the peak; a small one leaves it alone.
    EXPECT_EQ(kept_block_bytes(), s.request >= large_block_bytes ? 0 : s.freed);
    ::operator delete(taken);
    // Freed again, the block taken is kept with the size it was made with.
    if (s.request >= large_block_bytes) {
      EXPECT_EQ(kept_block_bytes(), s.reused ? s.freed : s.request);
    }
  }
}

TEST(large_blocks, keeps_only_the_last_large_block_and_never_a_small_one) {
  release_kept_block();
  void* first = ::operator new(20 * mib);
  void* second = ::operator new(40 * mib);
  ::operator delete(first);
  EXPECT_EQ(kept_block_bytes(), 20 * mib);
  ::operator delete(second);
  EXPECT_EQ(kept_block_bytes(), 40 * mib);
  ::operator delete(::operator new(large_block_bytes - 1));
  EXPECT_EQ(kept_block_bytes(), 40 * mib);
}

TEST(large_blocks, a_kept_block_goes_to_one_owner_only) {
  release_kept_block();
  ::operator delete(::operator new(32 * mib));
  auto* first = static_cast<unsigned char*>(::operator new(30 * mib));
  auto* second = static_cast<unsigned char*>(::operator new(30 * mib));
  EXPECT_TRUE(first + 30 * mib <= second || second + 30 * mib <= first);
  ::operator delete(first);
  ::operator delete(second);
}

TEST(large_blocks, memory_is_aligned_and_whole_for_every_size) {
  for (const std::size_t bytes :
       {std::size_t{0}, std::size_t{1}, std::size_t{15}, large_block_bytes - 1, large_block_bytes,
        3 * large_block_bytes}) {
    SCOPED_TRACE(bytes);
    for (int round = 0; round < 2; ++round) {
      auto* memory = static_cast<unsigned char*>(::operator new[](bytes));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u);
      if (bytes > 0) {
        memory[0] = 1;
        memory[bytes - 1] = 2;
      }
      ::operator delete[](memory);
    }
  }
  void* empty = ::operator new(0, std::nothrow);
  EXPECT_NE(empty, nullptr);
  ::operator delete(empty, std::nothrow);
}

TEST(large_blocks, an_impossible_request_fails_as_the_standard_says) {
  // Read at run time, so that the compiler does not reject the size it can see.
  volatile std::size_t size = static_cast<std::size_t>(-1) - 8;
  const std::size_t impossible = size;
  EXPECT_EQ(::operator new(impossible, std::nothrow), nullptr);
  EXPECT_THROW(static_cast<void>(::operator new(impossible)), std::bad_alloc);
}

}  // namespace
