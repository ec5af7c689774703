#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace gronfel_detail {

// The number of elements split_block gives, for the memory check before it runs.
std::size_t element_count(std::span<const unsigned char> block, bool is_data);

// Cuts a block at its commas into its `count` elements (element_count's), as views of its bytes:
// the first comma only opens the list, a block without one has one empty element, and the data
// block keeps everything after its fourth comma as one element.
std::vector<std::string_view> split_block(std::span<const unsigned char> block, std::size_t count);

}  // namespace gronfel_detail
