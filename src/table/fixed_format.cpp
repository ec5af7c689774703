#include "table/fixed_format.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "system/float_chars.hpp"
#include "system/portable.hpp"

namespace gronfel_detail {
namespace {

using fixed_format_detail::decimal_length;
using fixed_format_detail::mantissa_unit_exponent;
using fixed_format_detail::powers_of_ten;

__extension__ using uint128 = unsigned __int128;

// The widest precision whose scale 10^p fits one 64-bit word, which the fast path needs.
constexpr int max_fast_precision = 19;

constexpr std::array<char, 200> make_digit_pairs() {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}

constexpr std::array<char, 200> digit_pairs = make_digit_pairs();

// Writes two digits per table look-up; value must be below 10^count.
[[gnu::always_inline]] inline void write_short_digits(std::uint32_t value, int count, char* end) {
  for (; count >= 2; count -= 2) {
    end -= 2;
    std::memcpy(end, &digit_pairs[2 * (value % 100)], 2);
    value /= 100;
  }
  if (count == 1) end[-1] = static_cast<char>('0' + value);
}

// Splits eight digits into two independent halves so the divisions do not wait on each other.
[[gnu::always_inline]] inline void write_eight_digits(std::uint32_t value, char* end) {
  write_short_digits(value % 10000, 4, end);
  write_short_digits(value / 10000, 4, end - 4);
}

// Writes the low `count` decimal digits of value so that they end just before `end`.
[[gnu::always_inline]] inline void write_digits(std::uint64_t value, int count, char* end) {
  for (; count >= 8; count -= 8) {
    write_eight_digits(static_cast<std::uint32_t>(value % 100000000), end);
    value /= 100000000;
    end -= 8;
  }
  write_short_digits(static_cast<std::uint32_t>(value), count, end);
}

// round(fraction_bits / 2^shift * 10^precision), ties to even; parity comes from the whole number.
[[gnu::always_inline]] inline std::uint64_t scale_fraction(std::uint64_t fraction_bits, int shift,
                                                           int precision, std::uint64_t integer) {
  // fraction_bits * 10^19 < 2^117, so from this shift on the fraction is below one half.
  if (shift > 117) return 0;
  const uint128 product = static_cast<uint128>(fraction_bits) * powers_of_ten[precision];
  std::uint64_t scaled = static_cast<std::uint64_t>(product >> shift);
  const std::uint64_t low_digit_parity = precision == 0 ? integer : scaled;
  if (shift < 64) {
    const std::uint64_t rest = static_cast<std::uint64_t>(product) & ((1ull << shift) - 1);
    const std::uint64_t half = 1ull << (shift - 1);
    if (rest > half || (rest == half && (low_digit_parity & 1) != 0)) ++scaled;
  } else {
    const uint128 rest = product - (static_cast<uint128>(scaled) << shift);
    const uint128 half = static_cast<uint128>(1) << (shift - 1);
    if (rest > half || (rest == half && (low_digit_parity & 1) != 0)) ++scaled;
  }
  return scaled;
}

// The integer part and the rounded fraction digits of a finite magnitude below 2^64 at
// precisions up to 19; false for the rest.
[[gnu::always_inline]] inline bool split_short(std::uint64_t bits, int precision,
                                               std::uint64_t& integer, std::uint64_t& fraction) {
  const int biased_exponent = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t stored = bits & ((1ull << 52) - 1);
  const std::uint64_t mantissa = biased_exponent == 0 ? stored : stored | (1ull << 52);
  // A subnormal scales like biased exponent 1, without the implicit bit.
  const int exponent =
      biased_exponent == 0 ? 1 - mantissa_unit_exponent : biased_exponent - mantissa_unit_exponent;
  integer = 0;
  fraction = 0;
  if (exponent >= 0) {
    if (exponent > 11) return false;
    integer = mantissa << exponent;
    return true;
  }
  const int shift = -exponent;
  const std::uint64_t fraction_bits = shift < 64 ? mantissa & ((1ull << shift) - 1) : mantissa;
  integer = shift < 64 ? mantissa >> shift : 0;
  fraction = scale_fraction(fraction_bits, shift, precision, integer);
  if (fraction == powers_of_ten[precision]) {
    ++integer;
    fraction = 0;
  }
  return true;
}

[[gnu::always_inline]] inline char* write_short(std::uint64_t integer, int integer_length,
                                                std::uint64_t fraction, int precision, char* out) {
  out += integer_length;
  write_digits(integer, integer_length, out);
  if (precision == 0) return out;
  *out++ = '.';
  out += precision;
  write_digits(fraction, precision, out);
  return out;
}

// Handles every finite value below 2^64 at precisions up to 19; returns nullptr for the rest.
[[gnu::always_inline]] inline char* format_short(std::uint64_t bits, int precision, char* out) {
  std::uint64_t integer = 0;
  std::uint64_t fraction = 0;
  if (!split_short(bits, precision, integer, fraction)) return nullptr;
  return write_short(integer, decimal_length(integer), fraction, precision, out);
}

[[gnu::always_inline]] inline std::size_t format_any(double value, int precision, char* out) {
  const std::uint64_t bits = bit_cast<std::uint64_t>(value);
  const std::uint64_t magnitude_bits = bits & ~(1ull << 63);
  // Branch-free sign: the digits overwrite the byte when the value is positive.
  *out = '-';
  char* text = out + (bits >> 63);
  if (magnitude_bits >= 0x7ff0000000000000ull) {
    std::memcpy(text, magnitude_bits == 0x7ff0000000000000ull ? "inf" : "nan", 3);
    return static_cast<std::size_t>(text + 3 - out);
  }
  if (precision <= max_fast_precision) {
    if (char* end = format_short(magnitude_bits, precision, text)) {
      return static_cast<std::size_t>(end - out);
    }
  }
  const char* end = fixed_chars(text, out + fixed_text_capacity(precision),
                                bit_cast<double>(magnitude_bits), precision);
  return static_cast<std::size_t>(end - out);
}

constexpr std::size_t blank_run = 32;
constexpr char blanks[blank_run + 1] = "                                ";

[[gnu::always_inline]] inline std::size_t format_field(double value, int precision,
                                                       std::size_t width, char* out) {
  if (precision == 9 && width == 25 && format_nine_in_25(value, out)) return 25;
  const std::uint64_t bits = bit_cast<std::uint64_t>(value);
  const std::uint64_t magnitude_bits = bits & ~(1ull << 63);
  std::uint64_t integer = 0;
  std::uint64_t fraction = 0;
  if (magnitude_bits >= 0x7ff0000000000000ull || precision > max_fast_precision ||
      !split_short(magnitude_bits, precision, integer, fraction)) {
    const std::size_t length = format_any(value, precision, out);
    if (length >= width) return length;
    std::memmove(out + (width - length), out, length);
    std::memset(out, ' ', width - length);
    return width;
  }
  // Knowing the length first, the digits go straight to their place in the field.
  const int integer_length = decimal_length(integer);
  const std::size_t length = (bits >> 63) + static_cast<std::size_t>(integer_length) +
                             (precision == 0 ? 0 : static_cast<std::size_t>(precision) + 1);
  std::size_t pad = 0;
  if (length < width) {
    pad = width - length;
    if (width <= blank_run) {
      std::memcpy(out, blanks, blank_run);
    } else {
      std::memset(out, ' ', pad);
    }
  }
  char* text = out + pad;
  *text = '-';
  write_short(integer, integer_length, fraction, precision, text + (bits >> 63));
  return pad + length;
}

}  // namespace

std::size_t format_fixed(double value, int precision, char* out) {
  // The converter always prints nine decimals; a constant precision lets the compiler fold the
  // scale.
  if (precision == 9) return format_any(value, 9, out);
  return format_any(value, precision < 0 ? 6 : precision, out);
}

std::size_t format_fixed_field(double value, int precision, std::size_t width, char* out) {
  if (precision == 9 && width == 25) return format_field(value, 9, 25, out);
  return format_field(value, precision < 0 ? 6 : precision, width, out);
}

}  // namespace gronfel_detail
