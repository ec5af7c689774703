#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gronfel_detail {
namespace one_line_detail {

// \xHH for the byte.
inline void hex_of(unsigned char byte, char (&out)[4]) {
  static const char digits[] = "0123456789abcdef";
  out[0] = '\\';
  out[1] = 'x';
  out[2] = digits[byte >> 4];
  out[3] = digits[byte & 0xf];
}

// The length of the UTF-8 sequence at the start of text and the character it encodes; 0 when
// the bytes there are not one.
inline std::size_t utf8_sequence(std::string_view text, char32_t& character) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  }
  if (length == 0 || text.size() < length) return 0;
  character = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) return 0;
    character = (character << 6) | (next & 0x3f);
  }
  return length;
}

// Characters that end a line or steer a terminal: C1 controls, the line and paragraph
// separators.
inline bool breaks_a_line(char32_t character) {
  return (character >= 0x80 && character <= 0x9f) || character == 0x2028 || character == 0x2029;
}

}  // namespace one_line_detail

// A file name as a diagnostic shows it, so that the diagnostic stays one line on any terminal:
// LF, CR and tab as \n, \r and \t; every other control byte, C1 control (as UTF-8 or as a byte
// of its own) and line or paragraph separator as \xHH; everything else, a backslash and bytes
// of other encodings too, as it is. Hands the text to put(std::string_view) piece by piece.
template <typename sink>
void write_one_line_name(std::string_view name, sink&& put) {
  using namespace one_line_detail;
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte == '\n' || byte == '\r' || byte == '\t') {
      put(byte == '\n' ? "\\n" : byte == '\r' ? "\\r" : "\\t");
      ++i;
      continue;
    }
    char32_t character = 0;
    std::size_t length = byte >= 0x80 ? utf8_sequence(name.substr(i), character) : 1;
    // Printable ASCII, and a byte that is not UTF-8 unless an 8-bit terminal takes it for a C1
    // control, stay as they are.
    const bool control = byte < 0x20 || byte == 0x7f || (length == 0 && byte < 0xa0) ||
                         (length > 1 && breaks_a_line(character));
    if (length == 0) length = 1;
    if (!control) {
      put(name.substr(i, length));
    } else {
      for (std::size_t k = 0; k < length; ++k) {
        char hex[4];
        hex_of(static_cast<unsigned char>(name[i + k]), hex);
        put(std::string_view(hex, sizeof hex));
      }
    }
    i += length;
  }
}

inline std::string one_line_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  write_one_line_name(name, [&out](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace gronfel_detail
