#include "table/row_format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "table/fixed_format.hpp"
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace gronfel_detail {
namespace {

// The converter's own layout, nine decimals right-aligned in 25 bytes, has a path of its own.
constexpr int nine = 9;
constexpr std::size_t nine_width = 25;
constexpr std::size_t nine_row_length = 2 * nine_width + 1;

// One number in its field or joined by ','; the second field of a row gets one blank before it
// when it fills its width, so that it never runs into the first.
template <bool in_columns>
[[gnu::always_inline]] inline char* general_field(double value, int precision, std::size_t width,
                                                  bool second, char* at) {
  if (in_columns && precision == nine && width == nine_width && format_nine_in_25(value, at)) {
    return at + nine_width;
  }
  const std::size_t length = format_fixed_field(value, precision, width, at);
  // A number never starts with a blank, so a field that does is a padded one.
  if (!in_columns || !second || (length == width && *at == ' ')) return at + length;
  std::memmove(at + 1, at, length);
  *at = ' ';
  return at + length + 1;
}

template <bool in_columns>
[[gnu::always_inline]] inline char* general_row(double time, double value, int precision,
                                                std::size_t width, char* at) {
  at = general_field<in_columns>(time, precision, width, false, at);
  if (!in_columns) *at++ = ',';
  at = general_field<in_columns>(value, precision, width, true, at);
  *at++ = '\n';
  return at;
}

// A row of the converter's layout that the pair path does not take, out of the row loop so
// that the loop keeps its constants in registers.
[[gnu::noinline]] char* general_nine_row(double time, double value, char* at) {
  return general_row<true>(time, value, nine, nine_width, at);
}

#if defined(__SSE2__)
using fixed_format_detail::digits_of_four;
using fixed_format_detail::nanos_of_pair;

// Blanks, the sign (or a blank) at index 15, then zeros, once for each sign: the sixteen bytes
// from 8 - leading zeros on are the first sixteen bytes of a field before its digits are added.
constexpr std::array<char, 64> sign_windows = [] {
  std::array<char, 64> windows{};
  for (std::size_t i = 0; i < 64; ++i) windows[i] = i % 32 < 15 ? ' ' : '0';
  windows[15] = ' ';
  windows[32 + 15] = '-';
  return windows;
}();

// The first sixteen bytes of a field, blanks, the sign, the integer digits and the point, from
// the digits of its integer part and first decimal in bytes 0 to 7 (the units digit in byte 6).
[[gnu::always_inline]] inline __m128i field_head(__m128i digits, int negative) {
  // A digit above zero, or the units digit, which always shows, ends the leading zeros.
  const __m128i units = _mm_set_epi64x(-1, static_cast<long long>(0xffff000000000000ull));
  const int leading_zeros =
      std::countr_zero(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(digits, units))));
  const __m128i window = _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(sign_windows.data() + 32 * negative + 8 - leading_zeros));
  // Bytes 8 to 14 take the integer digits; byte 15 becomes the point once '0' is added.
  const __m128i integer_digits =
      _mm_and_si128(_mm_slli_si128(digits, 8), _mm_set_epi64x(0x00ffffffffffffff, 0));
  const __m128i point = _mm_set_epi64x(static_cast<long long>(0xfe00000000000000ull), 0);
  return _mm_add_epi8(_mm_or_si128(integer_digits, point), window);
}

// Rows of the converter's layout, the time and the value of a row converted together. The
// first sixteen bytes of the time's field depend only on its sign and its digits above the
// last eight, which change every 0.1 s of time, so they are kept from the row before.
class nine_decimal_rows {
 public:
  // Writes the row's 51 bytes and returns true, or writes nothing and returns false when
  // either number needs the general formatter.
  [[gnu::always_inline]] bool write(double time, const double* value, char* out) {
    const __m128d pair = _mm_loadh_pd(_mm_set_sd(time), value);
    __m128d nanos;
    if (!nanos_of_pair(pair, nanos)) return false;
    const int negative = _mm_movemask_pd(pair);
    // nanos is whole and below 2^52: a quotient of such numbers that is not whole never rounds
    // up to the next whole number, so these are the exact quotient and remainder.
    const __m128d hundred_million = _mm_set1_pd(1e8);
    const __m128i high = _mm_cvttpd_epi32(_mm_div_pd(nanos, hundred_million));
    const __m128i low =
        _mm_cvttpd_epi32(_mm_sub_pd(nanos, _mm_mul_pd(_mm_cvtepi32_pd(high), hundred_million)));
    __m128i time_digits;
    __m128i value_digits;
    digits_of_four(_mm_unpacklo_epi32(high, low), time_digits, value_digits);
    const __m128i zero_text = _mm_set1_epi8('0');
    // Each field: the sixteen digits from byte 9 on, then its head over bytes 0 to 15.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 9), _mm_add_epi8(time_digits, zero_text));
    const int time_key = (_mm_cvtsi128_si32(high) << 1) | (negative & 1);
    if (time_key != head_key) {
      head_key = time_key;
      time_head = field_head(time_digits, negative & 1);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), time_head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + nine_width + 9),
                     _mm_add_epi8(value_digits, zero_text));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + nine_width),
                     field_head(value_digits, negative >> 1));
    out[2 * nine_width] = '\n';
    return true;
  }

 private:
  __m128i time_head = _mm_setzero_si128();
  int head_key = -1;
};

#if defined(__x86_64__) && defined(__GNUC__)
#define GRONFEL_WIDE_ROWS 1
// The same steps on two rows at once, one in each 128-bit half of the 256-bit registers, for
// processors with AVX2. Every function here is compiled for AVX2 alone and runs only after the
// processor has been asked.
#define GRONFEL_AVX2 gnu::target("avx2"), gnu::always_inline

// The constants of the two-row steps, made once per run of rows and hidden from the optimizer,
// which would otherwise rebuild some of them on every row from immediates.
struct wide_constants {
  [[GRONFEL_AVX2]] static __m256i hidden(__m256i lanes) {
    __asm__("" : "+x"(lanes));
    return lanes;
  }
  [[GRONFEL_AVX2]] static __m256d hidden(__m256d lanes) {
    __asm__("" : "+x"(lanes));
    return lanes;
  }

  [[GRONFEL_AVX2]] wide_constants()
      : magnitude_mask(hidden(_mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff)))),
        top_mask(hidden(_mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffe00000)))),
        billion(hidden(_mm256_set1_pd(1e9))),
        whole_unit(hidden(_mm256_set1_pd(0x1p52))),
        whole_unit_scale(hidden(_mm256_set1_pd(0x1p-52))),
        half(hidden(_mm256_set1_pd(0.5))),
        hundred_million(hidden(_mm256_set1_pd(1e8))),
        by_ten_thousand(hidden(_mm256_set1_epi32(static_cast<int>(0xd1b71759u)))),
        ten_thousand(hidden(_mm256_set1_epi32(10000))),
        by_hundred(hidden(_mm256_set1_epi16(5243))),
        hundred(hidden(_mm256_set1_epi16(100))),
        by_ten(hidden(_mm256_set1_epi16(6554))),
        ten(hidden(_mm256_set1_epi16(10))),
        zero_text(hidden(_mm256_set1_epi8('0'))),
        units(hidden(_mm256_set_epi64x(-1, static_cast<long long>(0xffff000000000000ull), -1,
                                       static_cast<long long>(0xffff000000000000ull)))),
        integer_bytes(hidden(_mm256_set_epi64x(0x00ffffffffffffff, 0, 0x00ffffffffffffff, 0))),
        point(hidden(_mm256_set_epi64x(static_cast<long long>(0xfe00000000000000ull), 0,
                                       static_cast<long long>(0xfe00000000000000ull), 0))) {}

  __m256d magnitude_mask;
  __m256d top_mask;
  __m256d billion;
  __m256d whole_unit;
  __m256d whole_unit_scale;
  __m256d half;
  __m256d hundred_million;
  __m256i by_ten_thousand;
  __m256i ten_thousand;
  __m256i by_hundred;
  __m256i hundred;
  __m256i by_ten;
  __m256i ten;
  __m256i zero_text;
  __m256i units;
  __m256i integer_bytes;
  __m256i point;
};

// As nanos_of_pair, on four lanes.
[[GRONFEL_AVX2]] inline bool nanos_of_two_pairs(const wide_constants& c, __m256d pairs,
                                                __m256d& nanos) {
  const __m256d magnitude = _mm256_and_pd(pairs, c.magnitude_mask);
  const __m256d top = _mm256_and_pd(pairs, c.top_mask);
  const __m256d top_nanos = _mm256_mul_pd(top, c.billion);
  const __m256d rest_nanos = _mm256_mul_pd(_mm256_sub_pd(magnitude, top), c.billion);
  const __m256d sum = _mm256_add_pd(top_nanos, rest_nanos);
  nanos = _mm256_sub_pd(_mm256_add_pd(sum, c.whole_unit), c.whole_unit);
  const __m256d distance =
      _mm256_and_pd(_mm256_add_pd(_mm256_sub_pd(top_nanos, nanos), rest_nanos), c.magnitude_mask);
  const __m256d sure = _mm256_max_pd(distance, _mm256_mul_pd(sum, c.whole_unit_scale));
  return _mm256_movemask_pd(_mm256_cmp_pd(sure, c.half, _CMP_LT_OQ)) == 15;
}

[[GRONFEL_AVX2]] inline __m256i split_wide_twos(const wide_constants& c, __m256i twos) {
  const __m256i tens = _mm256_mulhi_epu16(twos, c.by_ten);
  return _mm256_or_si256(
      tens, _mm256_slli_epi16(_mm256_sub_epi16(twos, _mm256_mullo_epi16(tens, c.ten)), 8));
}

// As digits_of_four, on each half.
[[GRONFEL_AVX2]] inline void digits_of_two_fours(const wide_constants& c, __m256i numbers,
                                                 __m256i& first, __m256i& second) {
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(numbers, c.by_ten_thousand), 45);
  const __m256i odd =
      _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(numbers, 32), c.by_ten_thousand), 45);
  const __m256i high_fours = _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
  const __m256i low_fours =
      _mm256_sub_epi32(numbers, _mm256_madd_epi16(high_fours, c.ten_thousand));
  const __m256i fours = _mm256_packs_epi32(high_fours, low_fours);
  const __m256i high_twos = _mm256_srli_epi16(_mm256_mulhi_epu16(fours, c.by_hundred), 3);
  const __m256i low_twos = _mm256_sub_epi16(fours, _mm256_mullo_epi16(high_twos, c.hundred));
  const __m256i high_pairs = _mm256_unpacklo_epi16(high_twos, low_twos);
  const __m256i low_pairs = _mm256_unpackhi_epi16(high_twos, low_twos);
  first = split_wide_twos(c, _mm256_unpacklo_epi32(high_pairs, low_pairs));
  second = split_wide_twos(c, _mm256_unpackhi_epi32(high_pairs, low_pairs));
}

[[GRONFEL_AVX2]] inline __m128i sign_window(std::size_t sign_offset, std::size_t leading_zeros) {
  return _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(sign_windows.data() + 8 + sign_offset - leading_zeros));
}

// The heads of two fields, one in each half; 32 * the sign of each in the two offsets.
[[GRONFEL_AVX2]] inline __m256i two_field_heads(const wide_constants& c, __m256i digits,
                                                std::size_t first_sign_offset,
                                                std::size_t second_sign_offset) {
  const auto shown =
      static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(digits, c.units)));
  // Each half has its units digit shown, so neither count meets an empty mask.
  const __m256i windows = _mm256_inserti128_si256(
      _mm256_castsi128_si256(
          sign_window(first_sign_offset, static_cast<unsigned>(__builtin_ctz(shown)))),
      sign_window(second_sign_offset, static_cast<unsigned>(__builtin_ctz(shown >> 16))), 1);
  const __m256i integer_digits = _mm256_and_si256(_mm256_slli_si256(digits, 8), c.integer_bytes);
  return _mm256_add_epi8(_mm256_or_si256(integer_digits, c.point), windows);
}

[[GRONFEL_AVX2]] inline void store_halves(char* first, char* second, __m256i text) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(first), _mm256_castsi256_si128(text));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(second), _mm256_extracti128_si256(text, 1));
}

// Two rows at a time; the time heads are kept as in nine_decimal_rows.
class two_nine_decimal_rows {
 public:
  // Writes the two rows' 102 bytes and returns true, or writes nothing and returns false when
  // any of the four numbers needs the general formatter.
  [[GRONFEL_AVX2]] bool write(const wide_constants& c, __m128d times, const double* values,
                              char* out) {
    const __m128d value_pair = _mm_loadu_pd(values);
    const __m256d pairs =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_unpacklo_pd(times, value_pair)),
                             _mm_unpackhi_pd(times, value_pair), 1);
    __m256d nanos;
    if (!nanos_of_two_pairs(c, pairs, nanos)) return false;
    // Bits 0 to 3: the signs of the first time and value, then of the second.
    const auto negative = static_cast<unsigned>(_mm256_movemask_pd(pairs));
    const __m128i high = _mm256_cvttpd_epi32(_mm256_div_pd(nanos, c.hundred_million));
    const __m128i low = _mm256_cvttpd_epi32(
        _mm256_sub_pd(nanos, _mm256_mul_pd(_mm256_cvtepi32_pd(high), c.hundred_million)));
    __m256i time_digits;
    __m256i value_digits;
    digits_of_two_fours(
        c, _mm256_set_m128i(_mm_unpackhi_epi32(high, low), _mm_unpacklo_epi32(high, low)),
        time_digits, value_digits);
    char* const second = out + nine_row_length;
    store_halves(out + 9, second + 9, _mm256_add_epi8(time_digits, c.zero_text));
    const unsigned first_key =
        (static_cast<unsigned>(_mm_cvtsi128_si32(high)) << 1) | (negative & 1);
    const unsigned second_key =
        (static_cast<unsigned>(_mm_extract_epi32(high, 2)) << 1) | ((negative >> 2) & 1);
    if (first_key == head_key && second_key == head_key) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), time_head);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(second), time_head);
    } else {
      const __m256i heads =
          two_field_heads(c, time_digits, (negative & 1) << 5, (negative & 4) << 3);
      store_halves(out, second, heads);
      time_head = _mm256_extracti128_si256(heads, 1);
      head_key = second_key;
    }
    store_halves(out + nine_width + 9, second + nine_width + 9,
                 _mm256_add_epi8(value_digits, c.zero_text));
    store_halves(out + nine_width, second + nine_width,
                 two_field_heads(c, value_digits, (negative & 2) << 4, (negative & 8) << 2));
    out[2 * nine_width] = '\n';
    second[2 * nine_width] = '\n';
    return true;
  }

 private:
  __m128i time_head = _mm_setzero_si128();
  unsigned head_key = ~0u;
};

bool processor_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}
#endif
#endif

}  // namespace

row_format::row_format(std::int32_t precision, std::int32_t width, double time_step,
                       double time_origin)
    : digits(precision < 0 ? 6 : precision),
      field_width(width > 0 ? static_cast<std::size_t>(width) : 0),
      step(time_step),
      origin(time_origin),
      // Two fields, the separator or blank between them and the line end.
      room(2 * fixed_field_capacity(digits, field_width) + 2) {}

std::size_t row_format::usual_row_length() const noexcept {
  if (columns()) return column_row_length();
  // Up to eight integer digits with the sign, the point and the decimals, twice, and the two
  // separators: most rows fit the chunk's buffer, so few chunks are written in pieces.
  return 2 * (9 + static_cast<std::size_t>(digits) + 1) + 2;
}

std::size_t row_format::format(std::span<const double> values, std::uint64_t first, char*& out,
                               const char* limit) const {
  if (digits == nine && field_width == nine_width)
    return format_nine_rows(values, first, out, limit);
  if (columns()) return format_in_layout<true>(values, first, out, limit);
  return format_in_layout<false>(values, first, out, limit);
}

// The position and the layout live in locals: stores of table bytes through char pointers could
// alias any member, which would force every member through memory on every number.
template <bool in_columns>
std::size_t row_format::format_in_layout(std::span<const double> values, std::uint64_t first,
                                         char*& out, const char* limit) const {
  const int precision = digits;
  const std::size_t width = field_width;
  const double time_step = step;
  const double time_origin = origin;
  const std::size_t row_room = room;
  char* position = out;
  std::size_t done = 0;
  for (; done < values.size() && static_cast<std::size_t>(limit - position) >= row_room; ++done) {
    const double time = static_cast<double>(first + done) * time_step + time_origin;
    position = general_row<in_columns>(time, values[done], precision, width, position);
  }
  out = position;
  return done;
}

namespace {

// Row numbers stay far below 2^53, where converting them to double is exact.
constexpr std::uint64_t exact_row_numbers = std::uint64_t{1} << 53;

#if defined(__SSE2__)
[[gnu::always_inline]] inline char* one_nine_row(nine_decimal_rows& rows, double time,
                                                 const double* value, char* at) {
  return rows.write(time, value, at) ? at + nine_row_length : general_nine_row(time, *value, at);
}
#endif

// Rows done to end on one thread of the pair path, one row at a time.
struct nine_rows_state {
#if defined(__SSE2__)
  nine_decimal_rows one;
#endif
#if defined(GRONFEL_WIDE_ROWS)
  two_nine_decimal_rows two;
#endif
};

char* nine_rows_one_by_one(nine_rows_state& state, std::span<const double> values,
                           std::uint64_t first, double step, double origin, std::size_t& done,
                           std::size_t end, char* at) {
  for (; done < end; ++done) {
    const double time = static_cast<double>(first + done) * step + origin;
#if defined(__SSE2__)
    at = one_nine_row(state.one, time, &values[done], at);
#else
    static_cast<void>(state);
    at = general_nine_row(time, values[done], at);
#endif
  }
  return at;
}

#if defined(GRONFEL_WIDE_ROWS)
[[gnu::target("avx2")]] char* nine_rows_two_by_two(nine_rows_state& state,
                                                   std::span<const double> values,
                                                   std::uint64_t first, double step, double origin,
                                                   std::size_t& done, std::size_t end, char* at) {
  const __m128d steps = _mm_set1_pd(step);
  const __m128d origins = _mm_set1_pd(origin);
  const __m128d two = _mm_set1_pd(2.0);
  // Locals, as the table's bytes could alias anything reached through a pointer.
  std::size_t row = done;
  __m128d index =
      _mm_set_pd(static_cast<double>(first + row + 1), static_cast<double>(first + row));
  const wide_constants constants;
  two_nine_decimal_rows rows = state.two;
  for (; row + 2 <= end; row += 2) {
    const __m128d times = _mm_add_pd(_mm_mul_pd(index, steps), origins);
    index = _mm_add_pd(index, two);
    if (rows.write(constants, times, &values[row], at)) {
      at += 2 * nine_row_length;
      continue;
    }
    at = one_nine_row(state.one, _mm_cvtsd_f64(times), &values[row], at);
    at =
        one_nine_row(state.one, _mm_cvtsd_f64(_mm_unpackhi_pd(times, times)), &values[row + 1], at);
  }
  state.two = rows;
  done = row;
  return nine_rows_one_by_one(state, values, first, step, origin, done, end, at);
}
#endif

}  // namespace

std::size_t row_format::format_nine_rows(std::span<const double> values, std::uint64_t first,
                                         char*& out, const char* limit) const {
  if (first + values.size() >= exact_row_numbers) {
    return format_in_layout<true>(values, first, out, limit);
  }
  nine_rows_state state;
  char* position = out;
  std::size_t done = 0;
  while (done < values.size()) {
    // Rows that fit even if every one of them is as long as a row can be.
    const std::size_t fitting = static_cast<std::size_t>(limit - position) / room;
    if (fitting == 0) break;
    const std::size_t end = done + std::min(fitting, values.size() - done);
#if defined(GRONFEL_WIDE_ROWS)
    if (processor_has_avx2()) {
      position = nine_rows_two_by_two(state, values, first, step, origin, done, end, position);
      continue;
    }
#endif
    position = nine_rows_one_by_one(state, values, first, step, origin, done, end, position);
  }
  out = position;
  return done;
}

}  // namespace gronfel_detail
