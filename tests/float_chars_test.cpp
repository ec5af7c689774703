/*
 * Checks the project's double-to-text routines against std::to_chars, byte for byte, in shortest
 * form and in fixed form at seven precisions. Both tests take their inputs from one generated
 * list, turn each value into a string through a pair of wrappers, and compare the strings, so that
 * 0 and -0 count as different. Mismatches are counted over the whole sweep and the total must be
 * zero.
 */
#include "system/float_chars.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

// Built where the fallback of the float texts is on: it must write std::to_chars's bytes.
namespace {

// Copies the bytes, since reading the integer through a double pointer would be undefined
// behaviour.
double from_bits(std::uint64_t bits) {
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The routine returns the end of what it wrote, which closes the string; no terminating NUL is
// needed.
std::string ours_shortest(double value) {
  char text[64];
  return std::string(text, gronfel_detail::shortest_chars(text, text + sizeof text, value));
}

std::string standard_shortest(double value) {
  char text[64];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string ours_fixed(double value, int precision) {
  // The longest text asked for is a sign, 309 integer digits, a point and 1074 decimals: 1385
  // characters.
  std::vector<char> text(1400);
  return std::string(text.data(), gronfel_detail::fixed_chars(
                                      text.data(), text.data() + text.size(), value, precision));
}

std::string standard_fixed(double value, int precision) {
  std::vector<char> text(1400);
  return std::string(text.data(), std::to_chars(text.data(), text.data() + text.size(), value,
                                                std::chars_format::fixed, precision)
                                      .ptr);
}

// Random bit patterns, every power of two and of ten with its neighbours, the scale factors a
// recorder writes and the extremes.
std::vector<double> values_to_check() {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                0.1,
                                1e-4,
                                3.0517578125e-05,
                                1e21,
                                1e22,
                                1e23,
                                123456789012.0,
                                5e-324,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                3.0518509475997192E-04,
                                1.25e-2,
                                1e15,
                                1e16,
                                1e17,
                                100.0};
  // The fixed seed repeats the same bit patterns on every run, so a failure can be reproduced.
  std::mt19937_64 rng(0x67726f6e66656cull);
  for (int i = 0; i < 40'000; ++i) values.push_back(from_bits(rng()));
  std::uniform_real_distribution<double> reading(-1e3, 1e3);
  for (int i = 0; i < 20'000; ++i) values.push_back(reading(rng));
  // From the smallest subnormal, 2^-1074, to the largest finite power of two. The gap below a
  // normal power is half the gap above it, which makes its shortest digits a special case.
  for (int exponent = -1074; exponent <= 1023; ++exponent) {
    const double power = std::ldexp(1.0, exponent);
    values.insert(values.end(),
                  {power, std::nextafter(power, 0.0), std::nextafter(power, INFINITY)});
  }
  for (int exponent = -323; exponent <= 308; ++exponent) {
    // Parsing the decimal text gives the nearest double without the rounding that repeated
    // multiplication would add.
    const double power = std::strtod(("1e" + std::to_string(exponent)).c_str(), nullptr);
    values.insert(values.end(),
                  {power, std::nextafter(power, 0.0), std::nextafter(power, INFINITY)});
  }
  return values;
}

TEST(float_chars, shortest_text_is_the_standard_one) {
  int mismatches = 0;
  for (const double value : values_to_check()) {
    if (std::isnan(value)) continue;
    const std::string expected = standard_shortest(value);
    // The count goes on after the tenth mismatch; only the detailed reports stop.
    if (ours_shortest(value) != expected && ++mismatches <= 10) {
      ADD_FAILURE() << "bits " << std::hexfloat << value << ": " << ours_shortest(value)
                    << " instead of " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(float_chars, fixed_text_is_the_standard_one) {
  const std::vector<double> values = values_to_check();
  int mismatches = 0;
  for (const int precision : {0, 1, 9, 17, 20, 340, 1074}) {
    // High precisions make long texts, so they sample fewer values. Neither stride is a multiple
    // of 3, so the steps rotate through each power, its lower and its upper neighbour.
    for (std::size_t i = 0; i<values.size(); i += precision> 20 ? 97 : 7) {
      const double value = values[i];
      if (std::isnan(value)) continue;
      const std::string expected = standard_fixed(value, precision);
      if (ours_fixed(value, precision) != expected && ++mismatches <= 10) {
        ADD_FAILURE() << std::hexfloat << value << " at " << precision << ": "
                      << ours_fixed(value, precision) << " instead of " << expected;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
