// The rows of the converter's layout, nine decimals right-aligned in 25 bytes, on every kernel
// this processor has: exact rows where a number passes from one path to another, and every row
// of large sweeps against the C library.
#include "table/row_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace {

using gronfel_detail::has_nine_row_kernel;
using gronfel_detail::nine_row_kernel;
using gronfel_detail::row_format;
using test_support::blanks;

// The standard fixes what the engine yields for a seed, so plain draws repeat everywhere. The
// distributions are left to each standard library, so the values made through them can differ
// between libraries.
constexpr std::uint64_t seed = 0x67726f6e66656cull;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// 2^52 / 10^9: from this magnitude on a number goes to the general formatter.
constexpr double pair_path_limit = 4503599.627370496;

// Ties a kernel to the text that names it in failure messages.
struct named_kernel {
  const char* name;
  nine_row_kernel kernel;
};

// The kernels of this build and processor; the general formatter is always among them.
std::vector<named_kernel> kernels() {
  std::vector<named_kernel> found;
  for (const named_kernel k : {named_kernel{"two rows, AVX2", nine_row_kernel::two_rows_avx2},
                               named_kernel{"one row, SSE2", nine_row_kernel::one_row_sse2},
                               named_kernel{"general", nine_row_kernel::none}}) {
    // Code for an instruction set that the processor lacks would stop the program with an illegal
    // instruction, so such a kernel is left out and not failed.
    if (has_nine_row_kernel(k.kernel)) found.push_back(k);
  }
  return found;
}

// The rows of values from row `first` on, formatted into a buffer of `slack` bytes beyond the
// room of one row, so that a call may stop early and be called again. Fails the test where a
// call writes past the end of its buffer.
std::string formatted(const row_format& format, std::span<const double> values, std::uint64_t first,
                      std::size_t slack) {
  // No row holds this byte: rows are made of digits, blanks, signs, points, line feeds and the
  // letters of inf and nan. A changed guard byte is therefore a stray write.
  constexpr char guard = '\x7f';
  // 32 bytes is the width of one AVX2 register, so a full store that begins right at the limit
  // still lands inside the vector and is seen.
  constexpr std::size_t guarded = 32;
  std::string text;
  // There is always room for one row, even with a slack of 0, so a call can make progress whatever
  // the slack is.
  std::vector<char> buffer(slack + format.row_room() + guarded);
  // The formatter is told this end, 32 bytes before the real one.
  const char* const limit = buffer.data() + buffer.size() - guarded;
  // The loop has no step of its own: done grows by the rows that each call reports.
  for (std::size_t done = 0; done < values.size();) {
    std::fill(buffer.begin(), buffer.end(), guard);
    // The call moves this pointer past the text it wrote, so the distance from the buffer's start
    // is the length to append.
    char* end = buffer.data();
    // Values and row number advance together, so the times go on without a break: after 1000 rows
    // from row 0 the next call starts with value 1000 and row 1000.
    const std::size_t rows = format.format(values.subspan(done), first + done, end, limit);
    // A call that formats nothing would repeat forever. Leaving here returns a text that is too
    // short, which the caller's comparison reports.
    if (rows == 0) break;
    EXPECT_TRUE(std::all_of(limit, limit + guarded, [](char c) { return c == guard; }))
        << "bytes written past the buffer, rows " << first + done << " on";
    text.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    done += rows;
  }
  return text;
}

// One field as the C library writes it, with the blank before a second field that fills it.
std::string reference_field(double value, bool second) {
  // The longest finite double has 309 integer digits. With sign, point, nine decimals and the
  // closing zero byte that makes 321, so 400 is enough.
  char text[400];
  const int length = std::snprintf(text, sizeof text, "%25.9f", value);
  const std::string field(text, static_cast<std::size_t>(length));
  // Two fields would run together if the second had no blank in front. 1e14 prints as 15 digits, a
  // point and nine decimals, exactly 25 bytes, so it gets one more blank and takes 26.
  return second && field.front() != ' ' ? " " + field : field;
}

std::string reference_rows(std::span<const double> values, double step, double origin,
                           std::uint64_t first) {
  std::string rows;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The time comes from the row number and not from adding the step again and again, so no
    // rounding error builds up and a run may start at any row. With step 0.1 and origin -0.25, row
    // 3 is at 0.05.
    const double time = static_cast<double>(first + i) * step + origin;
    // Only the value asks for the extra blank, as nothing stands before the time in its line.
    rows += reference_field(time, false) + reference_field(values[i], true) + "\n";
  }
  return rows;
}

// Where two long texts first differ, with the rows around it.
testing::AssertionResult same_rows(const std::string& got, const std::string& expected) {
  // The form with four iterators stops at the end of the shorter text, so a text that is cut off
  // counts as a difference too.
  const auto [at, expected_at] =
      std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  if (at == got.end() && expected_at == expected.end()) return testing::AssertionSuccess();
  const auto offset = static_cast<std::size_t>(at - got.begin());
  // A row is normally 25 + 25 + 1 = 51 bytes. The excerpt starts one row before the one that
  // differs: for offset 130, 130 - 28 - 51 = 51. Below 102 it starts at 0, which keeps the
  // unsigned subtraction from wrapping. Its 153 bytes are three rows.
  const std::size_t from = offset < 102 ? 0 : offset - offset % 51 - 51;
  return testing::AssertionFailure()
         << "lengths " << got.size() << " and " << expected.size() << ", first difference at "
         << offset << ":\n  got      \"" << got.substr(from, 153) << "\"\n  expected \""
         << expected.substr(from, 153) << "\"";
}

// Holds the input of a formatter and the exact text it must give; the time of value i is that of
// row first + i.
struct row_case {
  std::string what;
  double step;
  double origin;
  std::uint64_t first;
  std::vector<double> values;
  std::string rows;
};

std::string field(std::string_view number) {
  // The min keeps 25 - size from wrapping round for a number longer than the field, which then
  // gets no blanks. "1.500000000" has 11 characters and gets 14.
  return blanks(25 - std::min<std::size_t>(number.size(), 25)) + std::string(number);
}

// No blank is added for a value that fills its field, so the cases with such values write that
// blank out themselves.
std::string row(std::string_view time, std::string_view value) {
  return field(time) + field(value) + "\n";
}

// Each case puts the number that changes path in several places of a run of rows, since the
// two-row kernel takes rows in pairs.
TEST(nine_decimal_rows, write_the_expected_rows) {
  // 2^-10 is exact in binary and lies halfway between two results: 976562.5 goes to the even
  // 976562, and three times as much, 2929687.5, to the even 2929688.
  const double tie = 0x1p-10;  // 976562.5 billionths
  // The cases have three, four or five rows, so an odd count also leaves a row without a partner.
  // 1.5e-9 and 2.5e-9 look like ties, but the doubles nearest to them lie just below and just
  // above, hence 1 and 3 billionths. The time of -0 needs the origin -0.0: row 0 gives 0 * -1e-12
  // = -0, and adding +0 would turn that into +0.
  const std::vector<row_case> cases = {
      {"zeros and the sign of zero",
       1,
       0,
       0,
       {0.0, -0.0, -1e-300, 4e-10},
       row("0.000000000", "0.000000000") + row("1.000000000", "-0.000000000") +
           row("2.000000000", "-0.000000000") + row("3.000000000", "0.000000000")},
      {"a tie rounds to even, its neighbours away from it",
       1,
       0,
       0,
       {tie, 3 * tie, std::nextafter(tie, 1.0), std::nextafter(tie, 0.0), -3 * tie},
       row("0.000000000", "0.000976562") + row("1.000000000", "0.002929688") +
           row("2.000000000", "0.000976563") + row("3.000000000", "0.000976562") +
           row("4.000000000", "-0.002929688")},
      {"a hair from a tie, below 2^-10",
       1,
       0,
       0,
       {1.5e-9, 2.5e-9, -1.175e-7, 5.2285e-6},
       row("0.000000000", "0.000000001") + row("1.000000000", "0.000000003") +
           row("2.000000000", "-0.000000117") + row("3.000000000", "0.000005229")},
      {"carries into a new integer digit",
       1,
       0,
       0,
       {9.9999999996, -999999.9999999996, 99.9999999994, 0.99999999950000007, 0.9999999995},
       row("0.000000000", "10.000000000") + row("1.000000000", "-1000000.000000000") +
           row("2.000000000", "99.999999999") + row("3.000000000", "1.000000000") +
           row("4.000000000", "0.999999999")},
      {"the largest magnitudes of the pair path and the first beyond it",
       1,
       0,
       0,
       {std::nextafter(pair_path_limit, 0.0), pair_path_limit, -pair_path_limit, 4503600.5,
        -std::nextafter(pair_path_limit, 0.0)},
       row("0.000000000", "4503599.627370495") + row("1.000000000", "4503599.627370496") +
           row("2.000000000", "-4503599.627370496") + row("3.000000000", "4503600.500000000") +
           row("4.000000000", "-4503599.627370495")},
      {"numbers as long as the field and beyond it",
       1,
       0,
       0,
       {1e14, -1e13, 0.5, -2e15},
       field("0.000000000") + " 100000000000000.000000000\n" + field("1.000000000") +
           " -10000000000000.000000000\n" + row("2.000000000", "0.500000000") +
           field("3.000000000") + " -2000000000000000.000000000\n"},
      {"inf and nan",
       1,
       0,
       0,
       {inf, 1.5, -inf, nan, -nan},
       row("0.000000000", "inf") + row("1.000000000", "1.500000000") + row("2.000000000", "-inf") +
           row("3.000000000", "nan") + row("4.000000000", "-nan")},
      {"negative times across zero keep their sign",
       0.1,
       -0.25,
       0,
       {1, 2, 3, 4, 5},
       row("-0.250000000", "1.000000000") + row("-0.150000000", "2.000000000") +
           row("-0.050000000", "3.000000000") + row("0.050000000", "4.000000000") +
           row("0.150000000", "5.000000000")},
      {"times of -0 and just below it",
       -1e-12,
       -0.0,
       0,
       {0, 0, 0},
       row("-0.000000000", "0.000000000") + row("-0.000000000", "0.000000000") +
           row("-0.000000000", "0.000000000")},
      {"times whose integer part and first decimal change",
       0.05,
       9.85,
       0,
       {0, 0, 0, 0, 0},
       row("9.850000000", "0.000000000") + row("9.900000000", "0.000000000") +
           row("9.950000000", "0.000000000") + row("10.000000000", "0.000000000") +
           row("10.050000000", "0.000000000")},
      {"a time that becomes too large for the pair path",
       1,
       pair_path_limit - 2.5,
       0,
       {7, 7, 7, 7},
       row("4503597.127370496", "7.000000000") + row("4503598.127370496", "7.000000000") +
           row("4503599.127370496", "7.000000000") + row("4503600.127370496", "7.000000000")},
      {"rows far from the first",
       0.5,
       0,
       (std::uint64_t{1} << 22) + 1,
       {1, 2, 3},
       row("2097152.500000000", "1.000000000") + row("2097153.000000000", "2.000000000") +
           row("2097153.500000000", "3.000000000")},
  };
  for (const named_kernel& k : kernels()) {
    for (const row_case& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ": " + c.what);
      const row_format format(9, 25, c.step, c.origin, k.kernel);
      // The slack of 65536 bytes is far more than the few rows of a case need; stopping and
      // resuming is left to the sweeps below.
      EXPECT_EQ(formatted(format, c.values, c.first, 1 << 16), c.rows);
      // The rows written by hand are also compared with the C library, so a mistake in a case can
      // be told from one in a kernel.
      EXPECT_EQ(c.rows, reference_rows(c.values, c.step, c.origin, c.first)) << "the case itself";
    }
  }
}

// CI sets GRONFEL_DIFFERENTIAL=full (ctest label full) for the whole sweep; an everyday run
// checks a twentieth of each.
std::size_t scaled(std::size_t full_count) {
  // The static makes the environment be read once, so the answer cannot change between two sweeps
  // of one run.
  static const bool full = [] {
    const char* setting = std::getenv("GRONFEL_DIFFERENTIAL");
    return setting != nullptr && std::string_view(setting) == "full";
  }();
  // Any other setting, or none, gives the short run: 40000 becomes 2000. The division drops the
  // remainder, so a full count below 20 would become 0 and check nothing.
  return full ? full_count : full_count / 20;
}

// A column of values with the name that a failure prints for it.
struct recording {
  std::string what;
  std::vector<double> values;
};

template <class make>
recording samples(std::string what, std::size_t count, make&& next) {
  recording made{std::move(what), std::vector<double>(count)};
  // One call for each value, in order. Callers share one engine between their recordings, so a new
  // recording in the middle of a list changes the draws of those after it.
  for (double& value : made.values) value = next();
  return made;
}

// Row i of a recording gets the time (first + i) * step + origin.
struct time_axis {
  double step;
  double origin;
  std::uint64_t first;
};

// Every row of every recording on every time axis and kernel, in buffers that end part way
// through the rows, against the C library.
void check_rows(const std::vector<recording>& recordings, const std::vector<time_axis>& axes) {
  std::uint64_t rows = 0;
  for (const named_kernel& k : kernels()) {
    for (const recording& r : recordings) {
      for (const time_axis& axis : axes) {
        const row_format format(9, 25, axis.step, axis.origin, k.kernel);
        // The slack is that of 997 ordinary rows. The 2000 rows of an everyday run take at least
        // 102000 bytes, about twice as much, so the formatter has to stop and go on at a later
        // row.
        const std::string got = formatted(format, r.values, axis.first, 51 * 997);
        const std::string expected = reference_rows(r.values, axis.step, axis.origin, axis.first);
        // The step and origin are printed in hexadecimal floating point, which loses no bits, so
        // the failing axis can be typed in again exactly. A failed assert leaves this function at
        // once.
        ASSERT_TRUE(same_rows(got, expected))
            << k.name << ", " << r.what << ", step " << std::hexfloat << axis.step << ", origin "
            << axis.origin << std::dec << ", first row " << axis.first << ", seed " << std::hex
            << seed;
        rows += r.values.size();
      }
    }
  }
  // This line is reached only when every row agreed, so its count is the number of rows really
  // compared.
  std::printf("[ checked  ] %" PRIu64 " rows against snprintf, seed %#" PRIx64 "\n", rows, seed);
}

// Recordings as files hold them, on regular time axes.
TEST(nine_decimal_rows_differential, rows_of_realistic_recordings) {
  // Each sweep starts its own engine from the seed, so its draws do not depend on which other
  // tests ran before it.
  std::mt19937_64 rng(seed);
  const std::size_t count = scaled(40'000);
  std::uniform_int_distribution<int> code(-32768, 32767);
  std::uniform_real_distribution<double> reading(-1e3, 1e3);
  std::uniform_real_distribution<float> single(-10.0f, 10.0f);
  const std::vector<recording> recordings = {
      samples("16-bit codes scaled", count,
              [&] { return code(rng) * 3.0518509475997192E-04 + 1.25E-02; }),
      samples("16-bit codes, coarse scale", count, [&] { return code(rng) * 0.0123456789 - 5.0; }),
      samples("readings", count, [&] { return reading(rng); }),
      samples("floats", count, [&] { return static_cast<double>(single(rng)); }),
  };
  // The fifth axis starts at 3000000 and stays below the pair path's limit. The last one starts at
  // 10000000, above it, so its times take the general formatter, and its row numbers do not fit in
  // 32 bits.
  check_rows(recordings, {{1e-4, 0.25, 0},
                          {1e-6, 0.0, 0},
                          {1.0 / 48000.0, -1.5, 0},
                          {0.1, 1234.5678, 0},
                          {3.0, 0.0, 1'000'000},
                          {1e-3, 0.0, 10'000'000'000}});
}

// Numbers around every limit of the pair path: ties and their neighbours, the magnitudes where
// a number leaves it, zeros, subnormals, inf and nan, and any bit pattern.
TEST(nine_decimal_rows_differential, rows_around_the_limits_of_the_pair_path) {
  std::mt19937_64 rng(seed);
  const std::size_t count = scaled(40'000);
  const auto neighbour = [&](double value) {
    // The remainder becomes an int before 2 is taken off, so the result runs from -2 to 2 and does
    // not wrap.
    const int steps = static_cast<int>(rng() % 5) - 2;
    // Each turn moves to the very next double, down for negative steps and up for positive ones; 0
    // steps leaves the value as it is.
    for (int i = 0; i < std::abs(steps); ++i) value = std::nextafter(value, steps < 0 ? -inf : inf);
    return (rng() & 1) != 0 ? -value : value;
  };
  const std::vector<recording> recordings = {
      samples("ties of nine decimals and their neighbours", count,
              [&] {
                // The | 1 makes the numerator odd, and an odd number of 1/1024 is a tie: 10^9 /
                // 2^10 is 5^9 / 2, so the count of billionths ends in one half. The values stay
                // below 2^30 and reach past the pair path's limit.
                return neighbour(std::ldexp(static_cast<double>((rng() % (1ull << 40)) | 1), -10));
              }),
      samples("around 2^52 / 10^9", count,
              [&] {
                // The factor differs from 1 by at most 32 * 2^-50, so the numbers lie within about
                // 128 billionths of the limit, on both sides of it.
                return neighbour(pair_path_limit *
                                 (1 + std::ldexp(static_cast<double>(rng() % 64) - 32, -50)));
              }),
      samples("every binade from 2^-40 to 2^24", count,
              [&] {
                // The shift leaves 52 random bits, a full fraction, which gives a number from 1 up
                // to but not including 2. The exponent then runs from -40 to 24, from numbers that
                // round to zero up to some beyond the pair path's limit.
                return neighbour(std::ldexp(1.0 + std::ldexp(static_cast<double>(rng() >> 12), -52),
                                            static_cast<int>(rng() % 65) - 40));
              }),
      samples("carries into the next integer digit", count,
              [&] { return neighbour(std::pow(10.0, static_cast<double>(rng() % 7)) - 5e-10); }),
      samples("any bit pattern", count, [&] { return std::bit_cast<double>(rng()); }),
      samples("zeros, subnormals, inf and nan among readings", count,
              [&] {
                const double specials[] = {0.0, -0.0, 5e-324, -2e-310, inf, -inf, nan, 1e14, 0.5};
                // About one value in four is special, so ordinary and special numbers meet in one
                // pair of rows. The 9 is the length of the array and must change with it. The
                // other values start from 0 to 739.63.
                return rng() % 4 == 0 ? specials[rng() % 9]
                                      : neighbour(static_cast<double>(rng() % 2000) * 0.37);
              }),
  };
  // The second axis crosses zero between rows 3 and 4 and the third at row 1000. The fourth
  // reaches the limit of the pair path at row 1000, inside even the short run. On the last every
  // odd row's time is a tie.
  check_rows(recordings, {{1e-4, 0.25, 0},
                          {0.1, -0.35, 0},
                          {1e-9, -1e-6, 0},
                          {1, pair_path_limit - 1000, 0},
                          {0x1p-10, 0, 0}});
}

}  // namespace
