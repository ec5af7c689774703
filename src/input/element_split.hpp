#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace gronfel_detail {

// The number of elements split_block gives, for the memory check before it runs: one more than
// the commas after the first, and one for a block without a comma.
std::size_t element_count(std::span<const unsigned char> block);

// Cuts a block at its commas into its `count` elements (element_count's), as views of its bytes:
// the first comma only opens the list, and a block without one has one empty element.
std::vector<std::string_view> split_block(std::span<const unsigned char> block, std::size_t count);

}  // namespace gronfel_detail
