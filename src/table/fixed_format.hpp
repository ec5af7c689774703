#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "system/portable.hpp"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gronfel_detail {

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
// Writes the text of format_fixed right-aligned in a field of width blanks; a longer text is
// written whole. Returns the number of bytes of the field. Bytes beyond it may be changed.
std::size_t format_fixed_field(double value, int precision, std::size_t width, char* out);

namespace fixed_format_detail {

inline constexpr std::array<std::uint64_t, 20> powers_of_ten = {1ull,
                                                                10ull,
                                                                100ull,
                                                                1000ull,
                                                                10000ull,
                                                                100000ull,
                                                                1000000ull,
                                                                10000000ull,
                                                                100000000ull,
                                                                1000000000ull,
                                                                10000000000ull,
                                                                100000000000ull,
                                                                1000000000000ull,
                                                                10000000000000ull,
                                                                100000000000000ull,
                                                                1000000000000000ull,
                                                                10000000000000000ull,
                                                                100000000000000000ull,
                                                                1000000000000000000ull,
                                                                10000000000000000000ull};

// A finite normal double is its 53-bit mantissa times 2^(biased exponent - mantissa_unit_exponent).
inline constexpr int exponent_bias = 1023;
inline constexpr int stored_mantissa_bits = 52;
inline constexpr int mantissa_unit_exponent = exponent_bias + stored_mantissa_bits;  // 1075
// Shifting the mantissa left by (biased exponent - this) puts the binary point just above bit 63.
inline constexpr int fraction_word_exponent = mantissa_unit_exponent - 64;  // 1011
// The nine-decimal field's range [2^-11, 2^23) as biased exponents.
inline constexpr int nine_field_low_exponent = exponent_bias - 11;   // 1012
inline constexpr int nine_field_high_exponent = exponent_bias + 23;  // 1046

inline int decimal_length(std::uint64_t value) {
  // 1233 / 4096 approximates log10(2); one comparison corrects it, and zero counts as one digit.
  const std::uint64_t nonzero = value | 1;
  const int estimate = (std::bit_width(nonzero) * 1233) >> 12;
  return estimate + (nonzero >= powers_of_ten[estimate] ? 1 : 0);
}

#if defined(__SSE2__)
// Eight lanes of a constant the optimizer cannot see, so that multiplying by it stays one
// multiply instead of the longer shift-and-add chain the compiler would put in its place.
inline __m128i opaque_lanes(short value) {
  __m128i lanes = _mm_set1_epi16(value);
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __asm__("" : "+x"(lanes));
#endif
  return lanes;
}

// The sixteen digits of high and low (each below 10^8) as byte values 0 to 9, high's first: the
// quotient steps by 10^4, 100 and 10 run on every lane at once.
inline __m128i sixteen_digits(std::uint32_t high, std::uint32_t low) {
  __m128i lanes = _mm_unpacklo_epi64(_mm_cvtsi32_si128(static_cast<int>(high)),
                                     _mm_cvtsi32_si128(static_cast<int>(low)));
  // x * 0xd1b71759 >> 45 is x / 10^4 for x < 2^32.
  const __m128i thousands =
      _mm_srli_epi64(_mm_mul_epu32(lanes, _mm_set1_epi32(static_cast<int>(0xd1b71759u))), 45);
  lanes = _mm_or_si128(
      thousands,
      _mm_slli_epi64(_mm_sub_epi64(lanes, _mm_mul_epu32(thousands, _mm_set1_epi32(10000))), 32));
  // (x * 5243) >> 19 is x / 100 for x < 10^4; (x * 6554) >> 16 is x / 10 for x < 100.
  const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(lanes, _mm_set1_epi16(5243)), 3);
  lanes = _mm_or_si128(
      hundreds,
      _mm_slli_epi32(_mm_sub_epi16(lanes, _mm_mullo_epi16(hundreds, opaque_lanes(100))), 16));
  const __m128i tens = _mm_mulhi_epu16(lanes, _mm_set1_epi16(6554));
  return _mm_or_si128(
      tens, _mm_slli_epi16(_mm_sub_epi16(lanes, _mm_mullo_epi16(tens, opaque_lanes(10))), 8));
}
#endif

}  // namespace fixed_format_detail

// The converter's field, nine decimals right-aligned in 25 bytes, inlined into the table loop:
// writes what format_fixed_field(value, 9, 25, out) writes and returns true when the magnitude
// is in [2^-11, 2^23); writes nothing and returns false otherwise.
inline bool format_nine_in_25(double value, char* out) {
#if defined(__SSE2__)
  using namespace fixed_format_detail;
  const std::uint64_t bits = bit_cast<std::uint64_t>(value);
  const std::uint64_t biased_exponent = (bits >> 52) & 0x7ff;
  if (biased_exponent - nine_field_low_exponent >=
      nine_field_high_exponent - nine_field_low_exponent) {
    return false;
  }
  const std::uint64_t mantissa = (bits & ((1ull << 52) - 1)) | (1ull << 52);
  // Below 2^23 the integer part fits 23 bits; the fraction, as 64 fixed-point bits, loses none.
  const std::uint32_t integer =
      static_cast<std::uint32_t>(mantissa >> (mantissa_unit_exponent - biased_exponent));
  const std::uint64_t fraction_bits = mantissa << (biased_exponent - fraction_word_exponent);
  __extension__ using uint128 = unsigned __int128;
  const uint128 scaled = static_cast<uint128>(fraction_bits) * 1000000000u;
  // Rounds up above one half, and at exactly one half when the kept digit is odd.
  const uint128 rounded =
      scaled + (0x7fffffffffffffffull + (static_cast<std::uint64_t>(scaled >> 64) & 1));
  const auto fraction = static_cast<std::uint32_t>(rounded >> 64);
  // A fraction rounded up to 10^9 gives a first decimal of 10, which carries into the integer.
  const std::uint32_t first_decimal = fraction / 100000000u;
  const std::uint32_t high = integer * 10 + first_decimal;
  const __m128i digits =
      _mm_add_epi8(sixteen_digits(high, fraction - first_decimal * 100000000u), _mm_set1_epi8('0'));
  // Integer digits end at byte 14, the point is byte 15, the nine decimals bytes 16 to 24.
  std::memcpy(out, "        ", 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 9), digits);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8), digits);
  out[15] = '.';
  // Blanks over the leading zeros, then the sign (or a blank) just before the first digit; the
  // first eight digits hold the integer and one decimal, and the units digit always shows.
  const int leading_zeros = 8 - std::max(decimal_length(high), 2);
  std::memcpy(out + leading_zeros, "        ", 8);
  out[7 + leading_zeros] = (bits >> 63) != 0 ? '-' : ' ';
  return true;
#else
  static_cast<void>(value);
  static_cast<void>(out);
  return false;
#endif
}

}  // namespace gronfel_detail
