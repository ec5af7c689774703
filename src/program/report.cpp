/*
 * Prints a recording's markers and sample count as text for a person to read. The listing is
 * gathered in one string, each marker's dump appended row by row, and reaches the stream only at
 * the end, so a reader call that throws leaves the stream untouched.
 */
#include "program/report.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "input/markers.hpp"

namespace {

constexpr std::size_t dump_limit = 512;
constexpr std::size_t row_bytes = 32;
constexpr std::size_t hex_width = 3 * row_bytes;

void print_dump_row(std::string& hex, std::string& characters, std::string& out) {
  // Pads a short row so that the characters stay in their column: 8 bytes fill 24 of the 96
  // places.
  hex.resize(hex_width, ' ');
  out += hex;
  out += "    ";
  out += characters;
  out += '\n';
  hex.clear();
  characters.clear();
}

void print_dump(std::span<const unsigned char> segment, std::string& out) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  std::string characters;
  const std::size_t shown = std::min(segment.size(), dump_limit);
  for (std::size_t k = 0; k < shown; ++k) {
    const unsigned char byte = segment[k];
    hex += digits[byte >> 4];
    hex += digits[byte & 0xf];
    hex += ' ';
    // Blanks print as dots too, since 33 is the first code accepted.
    characters += byte >= 33 && byte <= 126 ? static_cast<char>(byte) : '.';
    if ((k + 1) % row_bytes == 0) print_dump_row(hex, characters, out);
  }
  // Flushes the part row: 40 bytes give a row of 32 and one of 8. After a multiple of 32, or an
  // empty segment, this row is blank.
  print_dump_row(hex, characters, out);
}

}  // namespace

void print_marker_listing(const gronfel& reader, std::ostream& out) {
  std::string text = "\n";
  for (const gronfel_detail::marker& marker : gronfel_detail::markers) {
    text +=
        std::string(marker.name) + " : " + std::to_string(reader.segment_size(marker.name)) + "\n";
    text += std::string(hex_width - 1, '-') + "\n";
    print_dump(reader.segment(marker.name), text);
    text +=
        "\nnumber of elements in segment: " + std::to_string(reader.elements(marker.name).size()) +
        "\n\n";
  }
  out << text;
}

void print_value_count(const gronfel& reader, std::ostream& out) {
  out << "\nsize of data array: " << reader.sample_count() << "\n\n";
}
