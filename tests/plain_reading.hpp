#pragma once

#include <string>
#include <vector>

namespace test_support {

// The elements of a block by the format's plain reading, a byte at a time: the reference the
// reader's tests and the pipeline fuzzer compare the reader's elements with. The first comma
// only opens the list; the data block keeps everything after its fourth comma as one element.
template <typename byte_range>
std::vector<std::string> plain_elements(const byte_range& segment, bool is_data) {
  std::vector<std::string> elements;
  std::string current;
  bool opened = false;
  for (const auto byte : segment) {
    if ((opened && byte != ',') || (is_data && elements.size() > 2)) {
      current += static_cast<char>(byte);
    } else if (byte == ',' && opened) {
      elements.push_back(current);
      current.clear();
    } else if (byte == ',') {
      opened = true;
    }
  }
  elements.push_back(current);
  return elements;
}

}  // namespace test_support
