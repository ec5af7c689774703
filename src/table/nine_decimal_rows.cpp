// Rows of the converter's layout with both numbers of a row converted together. A number takes
// this path when a few double operations give round(|x| * 10^9) with the proof that it is what
// printf rounds to: |x| below about 4.5e6, no inf or nan, and not one of the numbers below 2^-10
// that lie within 2^-54 of a tie. The rest go to the general formatter.
//
// The steps, on both numbers of a row in the two lanes of a register:
//   nanos = round(|x| * 10^9), ties to even, with the proof that it is exact;
//   high = nanos / 10^8 (the integer part and the first decimal), low = the last eight decimals;
//   the digits of all four numbers, halved by 10^4, 100 and 10 on every lane at once;
//   each field as its sixteen digits from byte 9 on, then its head (blanks, the sign, the integer
//   digits and the point) over bytes 0 to 15.
// The time's head changes only with its sign and with high, every 0.1 s of time, so it is kept
// from the row before. Processors with AVX2 run the same steps on two rows at once, one in each
// 128-bit half of the registers.
#include "table/nine_decimal_rows.hpp"

#include <algorithm>
#include <array>

// The kernels are for x86 processors; elsewhere (WebAssembly's SSE2 intrinsics among them) the
// general formatter takes every row.
#if defined(__SSE2__) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <emmintrin.h>
#define GRONFEL_ONE_ROW 1
#endif
#if defined(GRONFEL_ONE_ROW) && defined(__x86_64__)
#include <immintrin.h>
#define GRONFEL_TWO_ROWS 1
#endif

namespace gronfel_detail {
namespace {

#if defined(GRONFEL_ONE_ROW)
constexpr std::size_t field_width = 25;
constexpr std::size_t row_length = 2 * field_width + 1;
// Where a field's sixteen digits start: its integer part and first decimal, then seven decimals.
constexpr std::size_t digits_start = 9;

// Blanks, the sign (or a blank) at index 15, then zeros, once for each sign: the sixteen bytes
// from 8 + 32 * sign - leading zeros on are a field's head before its digits are added.
constexpr std::array<char, 64> sign_windows = [] {
  std::array<char, 64> windows{};
  for (std::size_t i = 0; i < windows.size(); ++i) windows[i] = i % 32 < 16 ? ' ' : '0';
  windows[32 + 15] = '-';
  return windows;
}();

inline const char* sign_window(std::size_t sign_offset, std::size_t leading_zeros) {
  return sign_windows.data() + 8 + sign_offset - leading_zeros;
}

// The constants of the steps, made once for a run of rows and hidden from the optimizer, which
// would otherwise build some of them again on every row.
[[gnu::always_inline]] inline __m128i hidden(__m128i value) {
  __asm__("" : "+x"(value));
  return value;
}
[[gnu::always_inline]] inline __m128d hidden(__m128d value) {
  __asm__("" : "+x"(value));
  return value;
}

// 10^9 is 1953125 * 2^9, 21 significant bits: times it, a value's top 32 bits of mantissa and
// its low 21 bits are both exact, and their sum is the exact |x| * 10^9.
constexpr long long magnitude_bits = 0x7fffffffffffffff;
constexpr long long top_bits = 0x7fffffffffe00000;
// Below 2^52, adding and taking away 2^52 rounds to the nearest whole number.
constexpr double whole_unit = 0x1p52;
// x * 0xd1b71759 >> 45 is x / 10^4 for x < 2^32; (x * 5243) >> 19 is x / 100 for x < 10^4;
// (x * 6554) >> 16 is x / 10 for x < 100.
constexpr int by_ten_thousand = static_cast<int>(0xd1b71759u);
constexpr short by_hundred = 5243;
constexpr short by_ten = 6554;
// Bytes 6 and up of a field's high digits: the units digit always shows, so it ends the leading
// zeros if no digit before it does.
constexpr long long units_on = static_cast<long long>(0xffff000000000000ull);
// Bytes 8 to 14 of a head take the integer digits; byte 15 becomes the point once '0' is added.
constexpr long long integer_bytes = 0x00ffffffffffffff;
constexpr long long point_byte = static_cast<long long>(0xfe00000000000000ull);

struct one_row_constants {
  __m128d magnitude = hidden(_mm_castsi128_pd(_mm_set1_epi64x(magnitude_bits)));
  __m128d top = hidden(_mm_castsi128_pd(_mm_set1_epi64x(top_bits)));
  __m128d billion = hidden(_mm_set1_pd(1e9));
  __m128d whole = hidden(_mm_set1_pd(whole_unit));
  __m128d below_whole = hidden(_mm_set1_pd(0.5 / whole_unit));
  __m128d half = hidden(_mm_set1_pd(0.5));
  __m128d ties_from = hidden(_mm_set1_pd(0x1p-10));
  __m128d lowest_bit = hidden(_mm_castsi128_pd(_mm_set1_epi64x(1)));
  __m128d hundred_million = hidden(_mm_set1_pd(1e8));
  __m128i over_ten_thousand = hidden(_mm_set1_epi32(by_ten_thousand));
  __m128i ten_thousand = hidden(_mm_set1_epi32(10000));
  __m128i over_hundred = hidden(_mm_set1_epi16(by_hundred));
  __m128i hundred = hidden(_mm_set1_epi16(100));
  __m128i over_ten = hidden(_mm_set1_epi16(by_ten));
  __m128i ten = hidden(_mm_set1_epi16(10));
  __m128i zero_text = hidden(_mm_set1_epi8('0'));
  __m128i units = hidden(_mm_set_epi64x(-1, units_on));
  __m128i integer = hidden(_mm_set_epi64x(integer_bytes, 0));
  __m128i point = hidden(_mm_set_epi64x(point_byte, 0));
};

// Both lanes' round(|x| * 10^9) as whole doubles, ties to even; true when each is what printf
// rounds its lane's value to at nine decimals. False for a magnitude of 2^52 / 10^9 or more,
// inf, nan, and numbers below 2^-10 within 2^-54 of a tie.
//
// top_nanos - nanos is exact (at most 23 significant bits), so the exact distance of |x| * 10^9
// from nanos is below one half when its rounded sum with rest_nanos is. A tie, a distance of
// exactly one half, needs |x| to be an odd multiple of 2^-10; there sum is exact and adding 2^52
// rounds it to even, as printf does, and every distance is a multiple of 2^-53 at least, so one
// that rounds to one half is one half. Below 2^-10 a distance is sure only below one half.
[[gnu::always_inline]] inline bool nanos_of_pair(const one_row_constants& c, __m128d pair,
                                                 __m128d& nanos) {
  const __m128d magnitude = _mm_and_pd(pair, c.magnitude);
  const __m128d top = _mm_and_pd(pair, c.top);
  const __m128d top_nanos = _mm_mul_pd(top, c.billion);
  const __m128d rest_nanos = _mm_mul_pd(_mm_sub_pd(magnitude, top), c.billion);
  const __m128d sum = _mm_add_pd(top_nanos, rest_nanos);
  nanos = _mm_sub_pd(_mm_add_pd(sum, c.whole), c.whole);
  const __m128d distance =
      _mm_and_pd(_mm_add_pd(_mm_sub_pd(top_nanos, nanos), rest_nanos), c.magnitude);
  // sum * 2^-53 is below one half exactly when sum is below 2^52; nan fails too.
  const __m128d sure = _mm_max_pd(distance, _mm_mul_pd(sum, c.below_whole));
  // One half, or from 2^-10 on the next double above it, its lowest bit set.
  const __m128d limit =
      _mm_or_pd(c.half, _mm_and_pd(_mm_cmpge_pd(magnitude, c.ties_from), c.lowest_bit));
  return _mm_movemask_pd(_mm_cmplt_pd(sure, limit)) == 3;
}

// high = nanos / 10^8 and low = nanos % 10^8 in the 32-bit lanes 0 and 1: nanos is whole and
// below 2^52, and a quotient of such numbers that is not whole never rounds up to the next.
[[gnu::always_inline]] inline void split_nanos(const one_row_constants& c, __m128d nanos,
                                               __m128i& high, __m128i& low) {
  high = _mm_cvttpd_epi32(_mm_div_pd(nanos, c.hundred_million));
  low = _mm_cvttpd_epi32(_mm_sub_pd(nanos, _mm_mul_pd(_mm_cvtepi32_pd(high), c.hundred_million)));
}

[[gnu::always_inline]] inline __m128i split_twos(const one_row_constants& c, __m128i twos) {
  const __m128i tens = _mm_mulhi_epu16(twos, c.over_ten);
  return _mm_or_si128(tens, _mm_slli_epi16(_mm_sub_epi16(twos, _mm_mullo_epi16(tens, c.ten)), 8));
}

// The digits of the four numbers below 10^8 in the 32-bit lanes of numbers, eight each as byte
// values 0 to 9: lanes 0 and 1 into first, 2 and 3 into second.
[[gnu::always_inline]] inline void digits_of_four(const one_row_constants& c, __m128i numbers,
                                                  __m128i& first, __m128i& second) {
  const __m128i even = _mm_srli_epi64(_mm_mul_epu32(numbers, c.over_ten_thousand), 45);
  const __m128i odd =
      _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(numbers, 32), c.over_ten_thousand), 45);
  const __m128i high_fours = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
  // A quotient below 2^15 times 10^4 fits the 16-bit multiply-add.
  const __m128i low_fours = _mm_sub_epi32(numbers, _mm_madd_epi16(high_fours, c.ten_thousand));
  const __m128i fours = _mm_packs_epi32(high_fours, low_fours);
  const __m128i high_twos = _mm_srli_epi16(_mm_mulhi_epu16(fours, c.over_hundred), 3);
  const __m128i low_twos = _mm_sub_epi16(fours, _mm_mullo_epi16(high_twos, c.hundred));
  // Back in order: each number's high four digits, then its low four.
  const __m128i high_pairs = _mm_unpacklo_epi16(high_twos, low_twos);
  const __m128i low_pairs = _mm_unpackhi_epi16(high_twos, low_twos);
  first = split_twos(c, _mm_unpacklo_epi32(high_pairs, low_pairs));
  second = split_twos(c, _mm_unpackhi_epi32(high_pairs, low_pairs));
}

// A field's head from its digits (the high eight in bytes 0 to 7, the units digit in byte 6)
// and 32 times its sign.
[[gnu::always_inline]] inline __m128i field_head(const one_row_constants& c, __m128i digits,
                                                 std::size_t sign_offset) {
  const auto shown = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(digits, c.units)));
  const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(
      sign_window(sign_offset, static_cast<unsigned>(__builtin_ctz(shown)))));
  const __m128i integer_digits = _mm_and_si128(_mm_slli_si128(digits, 8), c.integer);
  return _mm_add_epi8(_mm_or_si128(integer_digits, c.point), window);
}

inline void store(char* at, __m128i text) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), text);
}

class one_row_kernel {
 public:
  // Writes the row's 51 bytes and returns true, or writes nothing and returns false.
  [[gnu::always_inline]] bool write(const one_row_constants& c, double time, const double* value,
                                    char* out) {
    const __m128d pair = _mm_loadh_pd(_mm_set_sd(time), value);
    __m128d nanos;
    if (!nanos_of_pair(c, pair, nanos)) return false;
    // Bit 0 the time's sign, bit 1 the value's.
    const auto negative = static_cast<unsigned>(_mm_movemask_pd(pair));
    __m128i high;
    __m128i low;
    split_nanos(c, nanos, high, low);
    __m128i time_digits;
    __m128i value_digits;
    digits_of_four(c, _mm_unpacklo_epi32(high, low), time_digits, value_digits);
    store(out + digits_start, _mm_add_epi8(time_digits, c.zero_text));
    const unsigned key = (static_cast<unsigned>(_mm_cvtsi128_si32(high)) << 1) | (negative & 1);
    if (key != time_key) {
      time_key = key;
      time_head = field_head(c, time_digits, (negative & 1) << 5);
    }
    store(out, time_head);
    store(out + field_width + digits_start, _mm_add_epi8(value_digits, c.zero_text));
    store(out + field_width, field_head(c, value_digits, (negative & 2) << 4));
    out[2 * field_width] = '\n';
    return true;
  }

 private:
  __m128i time_head = _mm_setzero_si128();
  unsigned time_key = ~0u;
};

[[gnu::always_inline]] inline char* write_one_by_one(one_row_kernel& kernel,
                                                     std::span<const double> values,
                                                     std::uint64_t first, double step,
                                                     double origin, std::size_t& done,
                                                     std::size_t end, char* at) {
  const one_row_constants constants;
  // Locals, as the table's bytes could alias anything reached through a pointer.
  one_row_kernel rows = kernel;
  std::size_t row = done;
  // Row numbers below 2^53 count exactly in doubles.
  double index = static_cast<double>(first + row);
  for (; row < end; ++row, index += 1) {
    if (!rows.write(constants, index * step + origin, &values[row], at)) break;
    at += row_length;
  }
  kernel = rows;
  done = row;
  return at;
}
#endif

#if defined(GRONFEL_TWO_ROWS)
// The same steps on two rows, one in each 128-bit half. Every function here is compiled for
// AVX2 and runs only once the processor has said it has it.
#define GRONFEL_AVX2 gnu::target("avx2"), gnu::always_inline

[[GRONFEL_AVX2]] inline __m256i hidden(__m256i value) {
  __asm__("" : "+x"(value));
  return value;
}
[[GRONFEL_AVX2]] inline __m256d hidden(__m256d value) {
  __asm__("" : "+x"(value));
  return value;
}

struct two_row_constants {
  [[GRONFEL_AVX2]] two_row_constants() {}

  __m256d magnitude = hidden(_mm256_castsi256_pd(_mm256_set1_epi64x(magnitude_bits)));
  __m256d top = hidden(_mm256_castsi256_pd(_mm256_set1_epi64x(top_bits)));
  __m256d billion = hidden(_mm256_set1_pd(1e9));
  __m256d whole = hidden(_mm256_set1_pd(whole_unit));
  __m256d below_whole = hidden(_mm256_set1_pd(0.5 / whole_unit));
  __m256d half = hidden(_mm256_set1_pd(0.5));
  __m256d ties_from = hidden(_mm256_set1_pd(0x1p-10));
  __m256d lowest_bit = hidden(_mm256_castsi256_pd(_mm256_set1_epi64x(1)));
  __m256d hundred_million = hidden(_mm256_set1_pd(1e8));
  __m256i over_ten_thousand = hidden(_mm256_set1_epi32(by_ten_thousand));
  __m256i ten_thousand = hidden(_mm256_set1_epi32(10000));
  __m256i over_hundred = hidden(_mm256_set1_epi16(by_hundred));
  __m256i hundred = hidden(_mm256_set1_epi16(100));
  __m256i over_ten = hidden(_mm256_set1_epi16(by_ten));
  __m256i ten = hidden(_mm256_set1_epi16(10));
  __m256i zero_text = hidden(_mm256_set1_epi8('0'));
  __m256i units = hidden(_mm256_set_epi64x(-1, units_on, -1, units_on));
  __m256i integer = hidden(_mm256_set_epi64x(integer_bytes, 0, integer_bytes, 0));
  __m256i point = hidden(_mm256_set_epi64x(point_byte, 0, point_byte, 0));
};

[[GRONFEL_AVX2]] inline bool nanos_of_pairs(const two_row_constants& c, __m256d pairs,
                                            __m256d& nanos) {
  const __m256d magnitude = _mm256_and_pd(pairs, c.magnitude);
  const __m256d top = _mm256_and_pd(pairs, c.top);
  const __m256d top_nanos = _mm256_mul_pd(top, c.billion);
  const __m256d rest_nanos = _mm256_mul_pd(_mm256_sub_pd(magnitude, top), c.billion);
  const __m256d sum = _mm256_add_pd(top_nanos, rest_nanos);
  nanos = _mm256_sub_pd(_mm256_add_pd(sum, c.whole), c.whole);
  const __m256d distance =
      _mm256_and_pd(_mm256_add_pd(_mm256_sub_pd(top_nanos, nanos), rest_nanos), c.magnitude);
  const __m256d sure = _mm256_max_pd(distance, _mm256_mul_pd(sum, c.below_whole));
  const __m256d limit = _mm256_or_pd(
      c.half, _mm256_and_pd(_mm256_cmp_pd(magnitude, c.ties_from, _CMP_GE_OQ), c.lowest_bit));
  return _mm256_movemask_pd(_mm256_cmp_pd(sure, limit, _CMP_LT_OQ)) == 15;
}

[[GRONFEL_AVX2]] inline void split_nanos(const two_row_constants& c, __m256d nanos, __m128i& high,
                                         __m128i& low) {
  high = _mm256_cvttpd_epi32(_mm256_div_pd(nanos, c.hundred_million));
  low = _mm256_cvttpd_epi32(
      _mm256_sub_pd(nanos, _mm256_mul_pd(_mm256_cvtepi32_pd(high), c.hundred_million)));
}

[[GRONFEL_AVX2]] inline __m256i split_twos(const two_row_constants& c, __m256i twos) {
  const __m256i tens = _mm256_mulhi_epu16(twos, c.over_ten);
  return _mm256_or_si256(
      tens, _mm256_slli_epi16(_mm256_sub_epi16(twos, _mm256_mullo_epi16(tens, c.ten)), 8));
}

[[GRONFEL_AVX2]] inline void digits_of_four(const two_row_constants& c, __m256i numbers,
                                            __m256i& first, __m256i& second) {
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(numbers, c.over_ten_thousand), 45);
  const __m256i odd =
      _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(numbers, 32), c.over_ten_thousand), 45);
  const __m256i high_fours = _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
  const __m256i low_fours =
      _mm256_sub_epi32(numbers, _mm256_madd_epi16(high_fours, c.ten_thousand));
  const __m256i fours = _mm256_packs_epi32(high_fours, low_fours);
  const __m256i high_twos = _mm256_srli_epi16(_mm256_mulhi_epu16(fours, c.over_hundred), 3);
  const __m256i low_twos = _mm256_sub_epi16(fours, _mm256_mullo_epi16(high_twos, c.hundred));
  const __m256i high_pairs = _mm256_unpacklo_epi16(high_twos, low_twos);
  const __m256i low_pairs = _mm256_unpackhi_epi16(high_twos, low_twos);
  first = split_twos(c, _mm256_unpacklo_epi32(high_pairs, low_pairs));
  second = split_twos(c, _mm256_unpackhi_epi32(high_pairs, low_pairs));
}

// The heads of two fields, one in each half, with 32 times the sign of each.
[[GRONFEL_AVX2]] inline __m256i field_heads(const two_row_constants& c, __m256i digits,
                                            std::size_t first_sign_offset,
                                            std::size_t second_sign_offset) {
  const auto shown =
      static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(digits, c.units)));
  const __m128i first_window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(
      sign_window(first_sign_offset, static_cast<unsigned>(__builtin_ctz(shown)))));
  const __m128i second_window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(
      sign_window(second_sign_offset, static_cast<unsigned>(__builtin_ctz(shown >> 16)))));
  const __m256i windows =
      _mm256_inserti128_si256(_mm256_castsi128_si256(first_window), second_window, 1);
  const __m256i integer_digits = _mm256_and_si256(_mm256_slli_si256(digits, 8), c.integer);
  return _mm256_add_epi8(_mm256_or_si256(integer_digits, c.point), windows);
}

[[GRONFEL_AVX2]] inline void store_halves(char* first, char* second, __m256i text) {
  store(first, _mm256_castsi256_si128(text));
  store(second, _mm256_extracti128_si256(text, 1));
}

class two_row_kernel {
 public:
  // Writes the two rows' 102 bytes and returns true, or writes nothing and returns false.
  [[GRONFEL_AVX2]] bool write(const two_row_constants& c, __m128d times, const double* values,
                              char* out) {
    const __m128d value_pair = _mm_loadu_pd(values);
    const __m256d pairs =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_unpacklo_pd(times, value_pair)),
                             _mm_unpackhi_pd(times, value_pair), 1);
    __m256d nanos;
    if (!nanos_of_pairs(c, pairs, nanos)) return false;
    // Bits 0 to 3: the signs of the first row's time and value, then of the second row's.
    const auto negative = static_cast<unsigned>(_mm256_movemask_pd(pairs));
    __m128i high;
    __m128i low;
    split_nanos(c, nanos, high, low);
    __m256i time_digits;
    __m256i value_digits;
    digits_of_four(c,
                   _mm256_set_m128i(_mm_unpackhi_epi32(high, low), _mm_unpacklo_epi32(high, low)),
                   time_digits, value_digits);
    char* const second = out + row_length;
    store_halves(out + digits_start, second + digits_start,
                 _mm256_add_epi8(time_digits, c.zero_text));
    const unsigned first_key =
        (static_cast<unsigned>(_mm_cvtsi128_si32(high)) << 1) | (negative & 1);
    const unsigned second_key =
        (static_cast<unsigned>(_mm_extract_epi32(high, 2)) << 1) | ((negative >> 2) & 1);
    if (first_key == time_key && second_key == time_key) {
      store(out, time_head);
      store(second, time_head);
    } else {
      const __m256i heads = field_heads(c, time_digits, (negative & 1) << 5, (negative & 4) << 3);
      store_halves(out, second, heads);
      time_head = _mm256_extracti128_si256(heads, 1);
      time_key = second_key;
    }
    store_halves(out + field_width + digits_start, second + field_width + digits_start,
                 _mm256_add_epi8(value_digits, c.zero_text));
    store_halves(out + field_width, second + field_width,
                 field_heads(c, value_digits, (negative & 2) << 4, (negative & 8) << 2));
    out[2 * field_width] = '\n';
    second[2 * field_width] = '\n';
    return true;
  }

 private:
  __m128i time_head = _mm_setzero_si128();
  unsigned time_key = ~0u;
};

[[gnu::target("avx2")]] char* write_two_by_two(std::span<const double> values, std::uint64_t first,
                                               double step, double origin, std::size_t& done,
                                               std::size_t end, char* at) {
  const two_row_constants constants;
  two_row_kernel rows;
  const __m128d steps = _mm_set1_pd(step);
  const __m128d origins = _mm_set1_pd(origin);
  const __m128d two = _mm_set1_pd(2.0);
  std::size_t row = done;
  // Row numbers below 2^53 count exactly in doubles.
  __m128d index =
      _mm_set_pd(static_cast<double>(first + row + 1), static_cast<double>(first + row));
  for (; row + 2 <= end; row += 2) {
    const __m128d times = _mm_add_pd(_mm_mul_pd(index, steps), origins);
    index = _mm_add_pd(index, two);
    if (!rows.write(constants, times, &values[row], at)) break;
    at += 2 * row_length;
  }
  done = row;
  // The pair of rows that stopped the loop, or the last row, one at a time.
  one_row_kernel one;
  return write_one_by_one(one, values, first, step, origin, done, std::min(end, row + 2), at);
}

bool processor_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}
#undef GRONFEL_AVX2
#endif

}  // namespace

bool has_nine_row_kernel(nine_row_kernel kernel) {
  switch (kernel) {
    case nine_row_kernel::two_rows_avx2:
#if defined(GRONFEL_TWO_ROWS)
      return processor_has_avx2();
#else
      return false;
#endif
    case nine_row_kernel::one_row_sse2:
#if defined(GRONFEL_ONE_ROW)
      return true;
#else
      return false;
#endif
    case nine_row_kernel::fastest:
    case nine_row_kernel::none:
      return true;
  }
  return false;
}

nine_row_kernel named_nine_row_kernel(nine_row_kernel kernel) {
  if (kernel != nine_row_kernel::fastest) return kernel;
  if (has_nine_row_kernel(nine_row_kernel::two_rows_avx2)) return nine_row_kernel::two_rows_avx2;
  if (has_nine_row_kernel(nine_row_kernel::one_row_sse2)) return nine_row_kernel::one_row_sse2;
  return nine_row_kernel::none;
}

char* write_nine_decimal_rows(nine_row_kernel kernel, std::span<const double> values,
                              std::uint64_t first, double step, double origin, std::size_t& done,
                              std::size_t end, char* at) {
  switch (named_nine_row_kernel(kernel)) {
#if defined(GRONFEL_TWO_ROWS)
    case nine_row_kernel::two_rows_avx2:
      if (processor_has_avx2()) return write_two_by_two(values, first, step, origin, done, end, at);
      break;
#endif
#if defined(GRONFEL_ONE_ROW)
    case nine_row_kernel::one_row_sse2: {
      one_row_kernel rows;
      return write_one_by_one(rows, values, first, step, origin, done, end, at);
    }
#endif
    default:
      break;
  }
  // No kernel of this build takes the rows.
  static_cast<void>(values);
  static_cast<void>(first);
  static_cast<void>(step);
  static_cast<void>(origin);
  static_cast<void>(done);
  static_cast<void>(end);
  return at;
}

}  // namespace gronfel_detail
