/*
 * Turns the bytes of a block into printable text. The block is checked as a whole first, and one
 * malformed sequence anywhere sends all of it down the Latin-1 path, so the two readings are never
 * mixed within a block.
 */
#include "summary/block_text.hpp"

#include <string_view>

#include "input/one_line_name.hpp"

namespace gronfel_detail {
namespace {

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t character = 0;
    const std::size_t length = one_line_detail::utf8_sequence(text.substr(i), character);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Latin-1: the C1 controls escaped as the bytes they are, the rest as their UTF-8 characters.
std::string latin1_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      // Passed on one character at a time, so that ASCII control characters are escaped here as on
      // the UTF-8 path.
      out += one_line_name(std::string_view(&c, 1));
    } else if (byte < 0xa0) {
      char hex[4];
      one_line_detail::hex_of(byte, hex);
      out.append(hex, sizeof hex);
    } else {
      // Two bytes hold any character from 0xa0 to 0xff: 0xe9 becomes 0xc3 0xa9.
      out += static_cast<char>(0xc0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3f));
    }
  }
  return out;
}

}  // namespace

std::string block_text(std::span<const unsigned char> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return is_utf8(text) ? one_line_name(text) : latin1_text(text);
}

}  // namespace gronfel_detail
