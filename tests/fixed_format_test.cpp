/*
 * Tests the fixed-point text of doubles against written-out tables and, byte for byte, against the
 * C library's snprintf. Each differential test feeds its values to its own snprintf_oracle, which
 * compares the plain text first and passes a value that agrees on to the padded fields and, for
 * nine decimals in 25 bytes, to the inlined path. Random values come from generators started with
 * one fixed seed, so a failure can be repeated. The oracle spells out only its first few
 * mismatches but counts them all, so each of these tests ends with report(), which logs the number
 * of values checked and expects no mismatch.
 */
#include "table/fixed_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using gronfel_detail::fixed_field_capacity;
using gronfel_detail::fixed_text_capacity;
using gronfel_detail::format_fixed;
using gronfel_detail::format_fixed_field;
using gronfel_detail::format_nine_in_25;

namespace {

constexpr std::uint64_t seed = 0x67726f6e66656cull;
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr int other_precisions[] = {0, 1, 6, 17, 19, 20};

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// The buffer gets the full capacity for the precision and is then cut to the length format_fixed
// returns; the text is not expected to end in a terminating null.
std::string format(double value, int precision) {
  std::string text(fixed_text_capacity(precision), '\0');
  text.resize(format_fixed(value, precision, text.data()));
  return text;
}

struct table_row {
  double value;
  int precision;
  std::string expected;
};

TEST(format_fixed, writes_the_expected_text) {
  // Rounding goes by the exact binary value, and exact ties go to the even digit: 0x1p-10 is
  // 0.0009765625 and ends in 562, while 0x3p-10 is 0.0029296875 and ends in 688. The neighbours of
  // 0.5 are no ties and round to 1 and 0. A sign survives on zeros, on values that round to zero
  // and on NaNs, and a precision of -1 acts as six.
  const table_row rows[] = {
      {0.0, 9, "0.000000000"},
      {-0.0, 9, "-0.000000000"},
      {-0.0, 0, "-0"},
      {-1e-10, 9, "-0.000000000"},
      {0x1p-10, 9, "0.000976562"},
      {0x3p-10, 9, "0.002929688"},
      {-0x1p-10, 9, "-0.000976562"},
      {0.5, 0, "0"},
      {1.5, 0, "2"},
      {2.5, 0, "2"},
      {-0.5, 0, "-0"},
      {std::nextafter(0.5, 1.0), 0, "1"},
      {std::nextafter(0.5, 0.0), 0, "0"},
      {0.25, 1, "0.2"},
      {0.75, 1, "0.8"},
      {9.9999999999, 9, "10.000000000"},
      {999.9999999996, 9, "1000.000000000"},
      {123.456, 9, "123.456000000"},
      {-1234.5678, 9, "-1234.567800000"},
      {1.5, -1, "1.500000"},
      {0.1, 17, "0.10000000000000001"},
      {0.1, 20, "0.10000000000000000555"},
      {1.0 / 3.0, 19, "0.3333333333333333148"},
      {0x1p53, 9, "9007199254740992.000000000"},
      {0x1p64 - 2048.0, 0, "18446744073709549568"},
      {0x1p64, 0, "18446744073709551616"},
      {1e308, 9,
       "100000000000000001097906362944045541740492309677311846336810682903157585404911491537163328"
       "978494688899061249669721172515611590283743140088328307009198146046031271664502933027185697"
       "489699588559043338384466165001178426897626212945177628091195786707458122783970171784415105"
       "291802893207873272974885715430223118336.000000000"},
      {-DBL_MAX, 0,
       "-17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
       "863276687817154045895351438246423432132688946418276846754670353751698604991057655128207624"
       "549009038932894407586850845513394230458323690322294816580855933212334827479782620414472316"
       "8738177180919299881250404026184124858368"},
      {0x1p-1074, 9, "0.000000000"},
      {0x1p-1074, 330, "0." + std::string(323, '0') + "4940656"},
      {infinity, 9, "inf"},
      {-infinity, 0, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), 9, "nan"},
      {from_bits(0xfff8000000000000ull), 9, "-nan"},
      {from_bits(0x7ff0000000000001ull), 20, "nan"},
      {from_bits(0xffffffffffffffffull), 0, "-nan"},
  };
  for (const table_row& row : rows) {
    EXPECT_EQ(format(row.value, row.precision), row.expected)
        << "value " << std::hexfloat << row.value << " precision " << row.precision;
  }
}

// The table loop's field: the value, whether the inlined path takes it, and the 25 bytes.
TEST(format_nine_in_25, writes_the_expected_field) {
  struct field_row {
    double value;
    bool taken;
    const char* expected;
  };
  // The inlined path takes magnitudes from 2^-11 up to but not including 2^23, and the rows sit on
  // both sides of these limits. Just below 2^22 the fraction is about .99999999953, so rounding
  // carries into the integer and gives 4194304. The row for -1e15 is 27 characters long: the width
  // is a minimum and never cuts a number.
  const field_row rows[] = {
      {1234.5, true, "           1234.500000000"},
      {-0.5, true, "             -0.500000000"},
      {0x1p-11, true, "              0.000488281"},
      {-0x1p-10, true, "             -0.000976562"},
      {std::nextafter(0x1p23, 0.0), true, "        8388607.999999999"},
      {std::nextafter(0x1p22, 0.0), true, "        4194304.000000000"},
      {-8388607.0, true, "       -8388607.000000000"},
      {999.9999999996, true, "           1000.000000000"},
      {std::nextafter(0x1p-11, 0.0), false, "              0.000488281"},
      {0x1p23, false, "        8388608.000000000"},
      {0.0, false, "              0.000000000"},
      {-0.0, false, "             -0.000000000"},
      {-1e15, false, "-1000000000000000.000000000"},
      {-infinity, false, "                     -inf"},
  };
  for (const field_row& row : rows) {
    std::string field(fixed_field_capacity(9, 25), '\0');
    field.resize(format_fixed_field(row.value, 9, 25, field.data()));
    EXPECT_EQ(field, row.expected) << std::hexfloat << row.value;
    std::string inlined(25, '\0');
#if defined(__SSE2__)
    const bool expected_taken = row.taken;
#else
    // Without SSE2 the inlined function has to refuse every value, so only its return value is
    // checked on such builds.
    const bool expected_taken = false;
#endif
    ASSERT_EQ(format_nine_in_25(row.value, inlined.data()), expected_taken)
        << std::hexfloat << row.value;
    // A refused value leaves no text in the buffer, so there is nothing to compare.
    if (expected_taken) {
      EXPECT_EQ(inlined, row.expected) << std::hexfloat << row.value;
    }
  }
}

// Checks format_fixed against the C library byte for byte, and that nothing is written past the
// returned length.
class snprintf_oracle {
 public:
  // Compares one value's text, then its padded fields. The buffer is filled with guard bytes
  // before each call, because leftovers of the previous value would look like stray writes.
  void check(double value, int precision) {
    const std::size_t capacity = fixed_text_capacity(precision);
    // The extra bytes behind the capacity catch a write past the promised size inside memory the
    // test owns, so it is reported as a mismatch.
    const std::size_t guarded = capacity + guard_bytes;
    if (ours_.size() < guarded) ours_.resize(guarded);
    // One byte more than the capacity, for the terminating null that snprintf adds.
    if (reference_.size() <= capacity) reference_.resize(capacity + 1);
    std::fill_n(ours_.begin(), guarded, guard);
    const std::size_t length = format_fixed(value, precision, ours_.data());
    const int expected =
        std::snprintf(reference_.data(), reference_.size(), "%.*f", precision, value);
    ++checked_;
    // The order matters: a negative result of snprintf must be ruled out before the cast, and the
    // length must be within the capacity before memcmp reads that many bytes.
    const bool same = expected >= 0 && length == static_cast<std::size_t>(expected) &&
                      length <= capacity &&
                      std::memcmp(ours_.data(), reference_.data(), length) == 0;
    // Every byte from the returned length on must still be a guard, also those within the
    // capacity. Scratch writes behind the text thus count as a failure even where the buffer has
    // room for them.
    const bool untouched =
        length <= capacity && std::all_of(ours_.begin() + static_cast<std::ptrdiff_t>(length),
                                          ours_.begin() + static_cast<std::ptrdiff_t>(guarded),
                                          [](char c) { return c == guard; });
    // The fields are checked only once the plain text agrees, because check_field takes its
    // expected text from reference_ as this call left it.
    if (same && untouched) {
      check_field(value, precision, length);
      return;
    }
    // Counting comes before the limit, so mismatches_ stays the full number while the log gets at
    // most ten of them.
    if (++mismatches_ > max_reported) return;
    ADD_FAILURE() << "seed " << std::hex << seed << ": value " << std::hexfloat << value
                  << " (bits " << std::hex << std::bit_cast<std::uint64_t>(value) << std::dec
                  << ") precision " << precision << "\n  got      '"
                  << std::string(ours_.data(), std::min(length, guarded)) << "'"
                  << (untouched ? "" : " and wrote past its length") << "\n  expected '"
                  << reference_.data() << "'";
  }

  // The padded field must be the checked text, right-aligned in blanks.
  void check_field(double value, int precision, std::size_t length) {
    const std::string text(reference_.data(), length);
    // Width 0 adds no blanks; at 25 and 40 a shorter text is filled up on the left, so the 11
    // characters of 1.500000000 get 14 blanks at width 25. A text of the width or longer is
    // expected unchanged.
    for (const std::size_t width : {std::size_t{0}, std::size_t{25}, std::size_t{40}}) {
      const std::string expected =
          text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
      field_.assign(fixed_field_capacity(precision, width), guard);
      const std::size_t field_length = format_fixed_field(value, precision, width, field_.data());
      const bool same_field =
          field_length <= field_.size() && std::string(field_.data(), field_length) == expected;
      // The inlined path knows only nine decimals in 25 bytes, so it is compared for that
      // combination alone.
      if (same_field && (precision != 9 || width != 25 || same_inline_field(value, expected))) {
        continue;
      }
      if (++mismatches_ > max_reported) return;
      ADD_FAILURE() << "value " << std::hexfloat << value << " precision " << std::dec << precision
                    << " width " << width << "\n  got      '"
                    << std::string(field_.data(), std::min(field_length, field_.size()))
                    << "'\n  expected '" << expected << "'";
    }
  }

  // The table loop's inlined field must agree wherever it takes the value.
  bool same_inline_field(double value, const std::string& expected) {
    inline_field_.assign(guard_bytes + 25, guard);
    // A refusal must leave the buffer untouched: a path that starts writing and then gives up
    // fails here. Values it refuses still pass, which also holds for builds where it takes none.
    if (!format_nine_in_25(value, inline_field_.data())) {
      return std::all_of(inline_field_.begin(), inline_field_.end(),
                         [](char c) { return c == guard; });
    }
    return std::string(inline_field_.data(), 25) == expected &&
           std::all_of(inline_field_.begin() + 25, inline_field_.end(),
                       [](char c) { return c == guard; });
  }

  // Next to a tie the neighbours must round to different sides, which shows a formatter that
  // decides on too few bits. The edges of the range work too: above DBL_MAX comes infinity,
  // infinity stays itself on one side, and a NaN stays a NaN.
  void check_with_neighbours(double value, int precision) {
    check(value, precision);
    check(std::nextafter(value, infinity), precision);
    check(std::nextafter(value, -infinity), precision);
  }

  // Prints the count so that the size of every differential run shows in the test log.
  void report() const {
    std::printf("[ checked  ] %" PRIu64 " values against snprintf, seed %#" PRIx64 "\n", checked_,
                seed);
    ::testing::Test::RecordProperty("values_checked", std::to_string(checked_));
    // Includes the mismatches beyond the reporting limit, whose number the log would otherwise not
    // show.
    EXPECT_EQ(mismatches_, 0u) << "seed " << std::hex << seed;
  }

 private:
  static constexpr std::size_t guard_bytes = 16;
  // No byte of a formatted number, its padding, "inf" or "nan" has this value, so any byte written
  // over a guard is noticed.
  static constexpr char guard = '\x7f';
  static constexpr std::uint64_t max_reported = 10;
  // The buffers live as long as the oracle, so that millions of checks do not allocate each time;
  // the first two only ever grow.
  std::vector<char> ours_;
  std::vector<char> reference_;
  std::vector<char> field_;
  std::vector<char> inline_field_;
  std::uint64_t checked_ = 0;
  std::uint64_t mismatches_ = 0;
};

// CI sets GRONFEL_DIFFERENTIAL=full (ctest label full) to check all twenty million values; an
// everyday run checks a twentieth of every random sweep, the enumerated edge cases whole.
int scaled(int full_count) {
  // The environment is read once, on the first call. An unset variable or any other value means
  // the short run, where 1'000'000 becomes 50'000.
  static const bool full = [] {
    const char* setting = std::getenv("GRONFEL_DIFFERENTIAL");
    return setting != nullptr && std::string_view(setting) == "full";
  }();
  return full ? full_count : full_count / 20;
}

// Takes one more number from the generator and uses its lowest bit; a magnitude of zero can become
// -0.0, whose sign the text must show.
double random_sign(std::mt19937_64& rng, double magnitude) {
  return (rng() & 1) != 0 ? -magnitude : magnitude;
}

// Random bits make every exponent equally likely, so most values are far larger or smaller than
// real data. About one in 2048 has the exponent of infinities and NaNs, of either sign.
TEST(format_fixed_differential, random_bit_patterns) {
  std::mt19937_64 rng(seed);
  snprintf_oracle oracle;
  for (int i = 0; i < scaled(1'000'000); ++i) oracle.check(from_bits(rng()), 9);
  for (const int precision : other_precisions) {
    for (int i = 0; i < scaled(100'000); ++i) oracle.check(from_bits(rng()), precision);
  }
  oracle.report();
}

// Scaled samples as a file holds them: uniform readings and 16-bit raw values times a factor.
TEST(format_fixed_differential, realistic_samples) {
  std::mt19937_64 rng(seed);
  snprintf_oracle oracle;
  std::uniform_real_distribution<double> reading(-1e3, 1e3);
  for (int i = 0; i < scaled(3'000'000); ++i) oracle.check(reading(rng), 9);
  const double factors[] = {10.0 / 32768.0, 1e-3, 0.1, 3.0517578125e-05, 0.0123456789};
  const double offsets[] = {0.0, -5.0, 0.001, 273.15};
  // The whole range of a signed 16-bit integer. With the factor 10/32768 and the offset -5, for
  // instance, the raw value 16384 becomes exactly zero.
  std::uniform_int_distribution<int> raw(-32768, 32767);
  for (const double factor : factors) {
    for (const double offset : offsets) {
      for (int i = 0; i < scaled(100'000); ++i) oracle.check(raw(rng) * factor + offset, 9);
    }
  }
  oracle.report();
}

// Time stamps: uniform in 0..1e5 and regular axes index * step + origin.
TEST(format_fixed_differential, realistic_times) {
  std::mt19937_64 rng(seed);
  snprintf_oracle oracle;
  std::uniform_real_distribution<double> time(0.0, 1e5);
  for (int i = 0; i < scaled(2'000'000); ++i) oracle.check(time(rng), 9);
  const double steps[] = {1e-3, 1e-4, 1e-6, 0.1, 1.0 / 3.0, 0x1p-10, 1.0 / 48000.0, 1.0 / 44100.0};
  const double origins[] = {0.0, -1.5, 1234.5678, -0.001};
  for (const double step : steps) {
    for (const double origin : origins) {
      // The index also counts the samples, so the short run covers the first 5'000 points of each
      // axis. With the step 2^-10 and the origin 0, every odd index is an exact tie at nine
      // decimals, such as 1/1024 = 0.0009765625.
      for (int i = 0; i < scaled(100'000); ++i) oracle.check(i * step + origin, 9);
    }
  }
  oracle.report();
}

// At precision p the halfway cases are exactly the odd multiples of 2^-(p+1).
TEST(format_fixed_differential, decimal_ties_and_neighbours) {
  std::mt19937_64 rng(seed);
  snprintf_oracle oracle;
  // Setting the lowest bit makes the number odd and keeps it below the limit, which is even.
  // Limits up to 2^53 keep the conversion to double exact, so the scaled value is a true tie: at
  // precision 0 the odd number 5 gives 2.5.
  const auto tie = [&](int precision, std::uint64_t odd_limit) {
    const std::uint64_t odd = (rng() % odd_limit) | 1;
    return random_sign(rng, std::ldexp(static_cast<double>(odd), -(precision + 1)));
  };
  // The limit 2^21 keeps these ties below 2048, within reach of the inlined field. The next sweep
  // goes up to 2^43, where nearly all values are too large for it.
  for (int i = 0; i < scaled(400'000); ++i) oracle.check_with_neighbours(tie(9, 1ull << 21), 9);
  for (int i = 0; i < scaled(400'000); ++i) oracle.check_with_neighbours(tie(9, 1ull << 53), 9);
  for (const int precision : other_precisions) {
    for (int i = 0; i < scaled(50'000); ++i) {
      oracle.check_with_neighbours(tie(precision, 1ull << 53), precision);
    }
  }
  oracle.report();
}

// The inlined nine-decimal field works on [2^-11, 2^23); every binade around it, its ties and the
// values that round up to the next integer.
TEST(format_fixed_differential, binades_of_the_nine_decimal_field) {
  std::mt19937_64 rng(seed);
  snprintf_oracle oracle;
  const std::uint64_t stored_mask = (1ull << 52) - 1;
  // Begins three binades below the inlined range and ends four above it, so both the values it
  // takes and those it must refuse are covered at each limit.
  for (int exponent = -14; exponent <= 26; ++exponent) {
    for (int i = 0; i < scaled(20'000); ++i) {
      // 52 random bits behind a leading one give a value in [1, 2) without rounding, and scaling
      // by a power of two keeps it exact; each value therefore stays in the binade of its
      // exponent.
      const double value =
          std::ldexp(1.0 + std::ldexp(static_cast<double>(rng() & stored_mask), -52), exponent);
      oracle.check(random_sign(rng, value), 9);
    }
    // At a power of two the spacing of doubles changes, so the neighbours below and above lie at
    // different distances.
    oracle.check_with_neighbours(std::ldexp(1.0, exponent), 9);
    oracle.check_with_neighbours(-std::ldexp(1.0, exponent), 9);
  }
  for (int i = 0; i < scaled(200'000); ++i) {
    // An odd number below 2^33 divided by 2^10 is a nine-decimal tie below 2^23, so these ties
    // spread over the whole range of the inlined field.
    const double odd = static_cast<double>((rng() % (1ull << 33)) | 1);
    oracle.check_with_neighbours(random_sign(rng, std::ldexp(odd, -10)), 9);
    const double integer = static_cast<double>(rng() % (1ull << 23));
    // The fraction lies about halfway between .999999999 and the next integer. Whether the nearest
    // double falls above or below decides if the carry runs through all nine decimals into the
    // integer, up to 8388608.
    oracle.check_with_neighbours(random_sign(rng, integer + 0.9999999995), 9);
  }
  oracle.report();
}

TEST(format_fixed_differential, powers_of_two_and_ten) {
  snprintf_oracle oracle;
  std::vector<double> powers;
  // From the smallest subnormal to the largest finite power of two.
  for (int exponent = -1074; exponent <= 1023; ++exponent)
    powers.push_back(std::ldexp(1.0, exponent));
  for (int exponent = -323; exponent <= 308; ++exponent) {
    // Most powers of ten have no exact double; strtod gives the nearest one, and 1e-323 is already
    // subnormal.
    powers.push_back(std::strtod(("1e" + std::to_string(exponent)).c_str(), nullptr));
  }
  for (const double power : powers) {
    oracle.check_with_neighbours(power, 9);
    oracle.check_with_neighbours(-power, 9);
    for (const int precision : other_precisions) oracle.check_with_neighbours(power, precision);
  }
  oracle.report();
}

TEST(format_fixed_differential, extremes_and_subnormals) {
  std::mt19937_64 rng(seed);
  snprintf_oracle oracle;
  const double extremes[] = {0.0,
                             std::numeric_limits<double>::denorm_min(),
                             std::nextafter(DBL_MIN, 0.0),
                             DBL_MIN,
                             DBL_MAX,
                             0x1p53,
                             0x1p64,
                             0x1p64 - 2048.0,
                             0.5,
                             1.0,
                             infinity,
                             std::numeric_limits<double>::quiet_NaN(),
                             from_bits(0x7ff0000000000001ull),
                             from_bits(0x7fffffffffffffffull)};
  for (const double extreme : extremes) {
    // The large precisions reach the digits of the smallest subnormal: its first nonzero decimal
    // is the 324th and its last the 1074th, so 1100 must end in zeros.
    for (const int precision : {9, 0, 1, 6, 17, 19, 20, 340, 1074, 1100}) {
      oracle.check_with_neighbours(extreme, precision);
      oracle.check_with_neighbours(-extreme, precision);
    }
  }
  const std::uint64_t stored_mask = (1ull << 52) - 1;
  // The mask clears the sign and the exponent, which leaves a subnormal or zero. At nine decimals
  // they all print as zero, with the sign kept; at 1074 decimals, in the loop below, every digit
  // shows. Neither loop is scaled down in the short run.
  for (int i = 0; i < 200'000; ++i)
    oracle.check(random_sign(rng, from_bits(rng() & stored_mask)), 9);
  for (int i = 0; i < 2'000; ++i) {
    oracle.check(random_sign(rng, from_bits(rng() & stored_mask)), 1074);
  }
  oracle.report();
}

// Precisions other than the converter's nine, including a negative one that means six.
TEST(format_fixed_differential, other_precisions_on_realistic_values) {
  std::mt19937_64 rng(seed);
  snprintf_oracle oracle;
  std::uniform_real_distribution<double> reading(-1e3, 1e3);
  std::uniform_real_distribution<double> time(0.0, 1e5);
  // Both generators of values are used at each precision, so negative readings and larger positive
  // times alternate in the same oracle and reuse its buffers.
  for (const int precision : {0, 1, 6, 17, 19, 20, -1}) {
    for (int i = 0; i < scaled(200'000); ++i) {
      oracle.check(reading(rng), precision);
      oracle.check(time(rng), precision);
    }
  }
  oracle.report();
}

}  // namespace
