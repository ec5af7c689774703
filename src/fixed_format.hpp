#pragma once
#include <cstddef>
// Largest text format_fixed writes for a precision (sign, 309 integer digits, point, fraction).
constexpr std::size_t fixed_text_capacity(int precision) {
  return 312 + static_cast<std::size_t>(precision > 0 ? precision : 6);
}
// Writes value exactly as printf("%.*f", precision, value) does in the C locale; returns the
// length. No NUL written.
std::size_t format_fixed(double value, int precision, char* out);
