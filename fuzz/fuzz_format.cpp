// Checks the number formatter against the C library on arbitrary bit patterns: the text, the
// padded field, and the table loop's inlined nine-decimal field on every input.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "table/fixed_format.hpp"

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

}  // namespace

// Input: eight bytes of a double's bit pattern, then optional bytes choosing the precision
// (0..20) and the field width (0..40).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::uint64_t)) return 0;
  std::uint64_t bits = 0;
  std::memcpy(&bits, data, sizeof bits);
  const double value = std::bit_cast<double>(bits);
  check_nine_in_25(value);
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
