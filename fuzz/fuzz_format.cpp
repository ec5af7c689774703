// Checks the number formatter against the C library on arbitrary bit patterns: the text, the
// padded field, the table loop's inlined nine-decimal field and the rows of the converter's
// layout on every row kernel, on every input.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "table/fixed_format.hpp"
#include "table/row_format.hpp"

using namespace gronfel_detail;

namespace {

// The inlined field must write what printf's "%25.9f" writes where it takes the value, and must
// leave every byte alone where it does not.
void check_nine_in_25(double value) {
  constexpr char guard = '\x7f';
  char inlined[25 + 16];
  std::memset(inlined, guard, sizeof inlined);
  const bool taken = format_nine_in_25(value, inlined);
  const char* const written_end = taken ? inlined + 25 : inlined;
  const char* const end = inlined + sizeof inlined;
  if (!std::all_of(written_end, end, [](char c) { return c == guard; })) {
    __builtin_trap();
  }
  if (!taken) return;
  char reference[fixed_text_capacity(9) + 26];
  const int expected = std::snprintf(reference, sizeof reference, "%25.9f", value);
  if (expected != 25 || std::memcmp(inlined, reference, 25) != 0) __builtin_trap();
}

// Three rows of the value at times origin, origin + step and origin + 2 * step, on every kernel,
// must be what printf's "%25.9f" writes for each number, with a blank before a value that fills
// its field.
void check_nine_decimal_rows(double value, double step, double origin) {
  const double values[] = {value, value, value};
  char expected[4 * (2 * fixed_text_capacity(9) + 4)];
  std::size_t expected_length = 0;
  for (std::size_t row = 0; row < 3; ++row) {
    const double time = static_cast<double>(row) * step + origin;
    char* at = expected + expected_length;
    const std::size_t room = sizeof expected - expected_length;
    int length = std::snprintf(at, room, "%25.9f", time);
    const bool full = std::snprintf(nullptr, 0, "%.9f", value) >= 25;
    length += std::snprintf(at + length, room - static_cast<std::size_t>(length),
                            full ? " %25.9f\n" : "%25.9f\n", value);
    expected_length += static_cast<std::size_t>(length);
  }
  for (const nine_row_kernel kernel :
       {nine_row_kernel::two_rows_avx2, nine_row_kernel::one_row_sse2, nine_row_kernel::none}) {
    if (!has_nine_row_kernel(kernel)) continue;
    const row_format format(9, 25, step, origin, kernel);
    char text[4 * (2 * fixed_field_capacity(9, 25) + 2)];
    char* end = text;
    if (format.format(values, 0, end, text + sizeof text) != 3) __builtin_trap();
    if (static_cast<std::size_t>(end - text) != expected_length ||
        std::memcmp(text, expected, expected_length) != 0) {
      __builtin_trap();
    }
  }
}

}  // namespace

// Input: eight bytes of a double's bit pattern, then optional bytes choosing the precision
// (0..20) and the field width (0..40), then optional eight bytes of a time origin and eight of a
// time step for the rows (the value itself and 1e-4 without them).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::uint64_t)) return 0;
  std::uint64_t bits = 0;
  std::memcpy(&bits, data, sizeof bits);
  const double value = std::bit_cast<double>(bits);
  check_nine_in_25(value);
  double origin = value;
  double step = 1e-4;
  if (size >= sizeof bits + 2 + sizeof origin)
    std::memcpy(&origin, data + sizeof bits + 2, sizeof origin);
  if (size >= sizeof bits + 2 + 2 * sizeof step) {
    std::memcpy(&step, data + sizeof bits + 2 + sizeof origin, sizeof step);
  }
  check_nine_decimal_rows(value, step, origin);
  const int precision = size > sizeof bits ? data[sizeof bits] % 21 : 9;
  const std::size_t width = size > sizeof bits + 1 ? data[sizeof bits + 1] % 41 : 25;
  char ours[fixed_field_capacity(20, 40)];
  char reference[fixed_text_capacity(20) + 41];
  const std::size_t length = format_fixed(value, precision, ours);
  const int expected = std::snprintf(reference, sizeof reference, "%.*f", precision, value);
  if (expected < 0 || length != static_cast<std::size_t>(expected) ||
      std::memcmp(ours, reference, length) != 0) {
    __builtin_trap();
  }
  const int padded = std::snprintf(reference, sizeof reference, "%*.*f", static_cast<int>(width),
                                   precision, value);
  const std::size_t field = format_fixed_field(value, precision, width, ours);
  if (padded < 0 || field != static_cast<std::size_t>(padded) ||
      std::memcmp(ours, reference, field) != 0) {
    __builtin_trap();
  }
  return 0;
}
