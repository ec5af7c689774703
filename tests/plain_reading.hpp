#pragma once

#include <string>
#include <vector>

namespace test_support {

// The block of a key by the format's plain reading, trying every position: from its first
// occurrence to the first ';' after it (or the end), the data block to the file's last byte, that
// byte left out; empty when the key does not occur.
inline std::string plain_block(const std::string& file, const std::string& key, bool is_data) {
  const std::size_t begin = file.find(key);
  if (begin == std::string::npos) return "";
  if (is_data) return file.substr(begin, file.size() - 1 - begin);
  const std::size_t end = file.find(';', begin);
  return file.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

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
