/*
 * Builds a text listing of a reader's marker table and prints the size of its sample array. Each
 * segment's heading, dump rows and element count are appended to one string, which goes to the
 * stream in a single write at the end.
 */
#include "report.hpp"

#include <algorithm>
#include <string>

namespace {

constexpr std::size_t dump_limit = 512;
constexpr std::size_t row_bytes = 32;
constexpr std::size_t hex_width = 3 * row_bytes;

// Padding hex to 96 characters keeps the character column aligned when a row is short; both
// strings are left empty for the next row.
void print_dump_row(std::string& hex, std::string& characters, std::string& out) {
  hex.resize(hex_width, ' ');
  out += hex;
  out += "    ";
  out += characters;
  out += '\n';
  hex.clear();
  characters.clear();
}

void print_dump(const gronfel::byte_vector& segment, std::string& out) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  std::string characters;
  const std::size_t shown = std::min(segment.size(), dump_limit);
  for (std::size_t k = 0; k < shown; ++k) {
    const unsigned char byte = segment[k];
    hex += digits[byte >> 4];
    hex += digits[byte & 0xf];
    hex += ' ';
    // A blank (32) falls outside the range and shows as a dot too.
    characters += byte >= 33 && byte <= 126 ? static_cast<char>(byte) : '.';
    if ((k + 1) % row_bytes == 0) print_dump_row(hex, characters, out);
  }
  // Writes the short last row. After a full row, or for an empty segment, both strings are empty
  // here and the row is blank.
  print_dump_row(hex, characters, out);
}

void print_segment(const std::string& name, const gronfel::byte_vector& segment, std::string& out) {
  out += name + " : " + std::to_string(segment.size()) + "\n";
  out += std::string(hex_width - 1, '-') + "\n";
  print_dump(segment, out);
}

}  // namespace

void print_marker_listing(gronfel& reader, std::ostream& out) {
  std::string text = "\n";
  for (const auto& marker : reader.get_marker_table()) {
    print_segment(marker.first, reader.get_segment_bytes(marker.first), text);
    // The segment's copy is gone before the element list is copied: one copy at a time.
    text += "\nnumber of elements in segment: " +
            std::to_string(reader.get_segment_elements(marker.first).size()) + "\n\n";
  }
  out << text;
}

void print_value_count(const gronfel& reader, std::ostream& out) {
  out << "\nsize of data array: " << reader.get_sample_values().size() << "\n\n";
}
