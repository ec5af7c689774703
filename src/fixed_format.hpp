#pragma once
#include <cstddef>
// Largest text format_fixed writes for a precision (sign, 309 integer digits, point, fraction).
constexpr std::size_t fixed_text_capacity(int precision) {
  return 312 + static_cast<std::size_t>(precision > 0 ? precision : 6);
}
// Writes value exactly as printf("%.*f", precision, value) does in the C locale; returns the
// length. No NUL written.
std::size_t format_fixed(double value, int precision, char* out);

// Room format_fixed_field needs at out: the text, or the field, or a run of 32 blanks it stores.
constexpr std::size_t fixed_field_capacity(int precision, std::size_t width) {
  return fixed_text_capacity(precision) + (width > 32 ? width : 32);
}
// Writes the text of format_fixed right-aligned in a field of width bytes, blank-filled; a longer
// text is written whole. Returns the number of bytes of the field. Bytes beyond it may be changed.
std::size_t format_fixed_field(double value, int precision, std::size_t width, char* out);
