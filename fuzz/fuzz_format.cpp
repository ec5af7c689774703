#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fixed_format.hpp"

// Input: eight bytes of a double's bit pattern, then an optional byte choosing precision 0..20.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::uint64_t)) return 0;
  std::uint64_t bits = 0;
  std::memcpy(&bits, data, sizeof bits);
  const double value = std::bit_cast<double>(bits);
  const int precision = size > sizeof bits ? data[sizeof bits] % 21 : 9;
  char ours[fixed_text_capacity(20)];
  char reference[fixed_text_capacity(20) + 1];
  const std::size_t length = format_fixed(value, precision, ours);
  const int expected = std::snprintf(reference, sizeof reference, "%.*f", precision, value);
  if (expected < 0 || length != static_cast<std::size_t>(expected) ||
      std::memcmp(ours, reference, length) != 0) {
    __builtin_trap();
  }
  return 0;
}
