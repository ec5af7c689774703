#include "input/element_split.hpp"

#include <algorithm>
#include <cstring>

namespace gronfel_detail {
namespace {

// Empty elements still point somewhere: their bytes go to memcpy, which takes no null pointer.
constexpr std::string_view no_text("");

// The byte after the comma that opens the list; null when there is none.
const char* list_start(std::span<const unsigned char> block) {
  // An empty block may have no storage at all, and memchr must never see a null pointer.
  if (block.empty()) return nullptr;
  const void* comma = std::memchr(block.data(), ',', block.size());
  return comma == nullptr ? nullptr : static_cast<const char*>(comma) + 1;
}

}  // namespace

std::size_t element_count(std::span<const unsigned char> block) {
  const char* cursor = list_start(block);
  if (cursor == nullptr) return 1;
  const char* const end = reinterpret_cast<const char*>(block.data()) + block.size();
  return static_cast<std::size_t>(std::count(cursor, end, ',')) + 1;
}

std::vector<std::string_view> split_block(std::span<const unsigned char> block, std::size_t count) {
  std::vector<std::string_view> elements;
  elements.reserve(count);
  const char* cursor = list_start(block);
  if (cursor == nullptr) {
    elements.emplace_back(no_text);
    return elements;
  }
  const char* const end = reinterpret_cast<const char*>(block.data()) + block.size();
  while (elements.size() + 1 < count) {
    const auto* comma =
        static_cast<const char*>(std::memchr(cursor, ',', static_cast<std::size_t>(end - cursor)));
    elements.emplace_back(cursor, static_cast<std::size_t>(comma - cursor));
    cursor = comma + 1;
  }
  elements.emplace_back(cursor, static_cast<std::size_t>(end - cursor));
  return elements;
}

}  // namespace gronfel_detail
