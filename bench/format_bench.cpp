/*
 * Times four ways of turning a double into text with nine decimals, on two sets of values built
 * before the timed loop. Each formatter is a struct whose static `run` writes into the caller's
 * buffer and returns a length, so `format_values` can serve them all through a template parameter.
 * Fixed seeds give the formatters the same values, which keeps their figures comparable.
 */
#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "table/fixed_format.hpp"

using gronfel_detail::fixed_field_capacity;
using gronfel_detail::fixed_text_capacity;
using gronfel_detail::format_fixed;
using gronfel_detail::format_fixed_field;

namespace {

constexpr int precision = 9;
constexpr std::size_t value_count = 1 << 14;

static_assert(std::has_single_bit(value_count), "the benchmark loop wraps with a mask");

// Rows as the converter prints them: a time on a uniform axis, then a scaled sample.
std::vector<double> realistic_values() {
  std::mt19937_64 rng(20240601);
  std::uniform_real_distribution<double> sample(-1e3, 1e3);
  // 1e5 / 8192 is 12.20703125, so the times go from 0.125 to 99987.91796875, with one to five
  // digits before the point.
  const double step = 1e5 / static_cast<double>(value_count / 2);
  const double origin = 0.125;
  std::vector<double> values;
  values.reserve(value_count);
  for (std::size_t i = 0; i < value_count / 2; ++i) {
    values.push_back(static_cast<double>(i) * step + origin);
    values.push_back(sample(rng));
  }
  return values;
}

// Random bits spread the exponent evenly: some values have about 300 digits before the point, many
// print as zero, and about one in 2048 is an infinity or a NaN.
std::vector<double> random_bit_values() {
  std::mt19937_64 rng(20240602);
  std::vector<double> values(value_count);
  for (double& value : values) value = std::bit_cast<double>(rng());
  return values;
}

struct with_format_fixed {
  static std::size_t run(double value, char* out) { return format_fixed(value, precision, out); }
};

// The converter's own call: nine decimals right-aligned in a 25-byte field.
struct with_format_fixed_field {
  static std::size_t run(double value, char* out) {
    return format_fixed_field(value, precision, 25, out);
  }
};

struct with_snprintf {
  static std::size_t run(double value, char* out) {
    // The size includes the null that snprintf adds; the returned length does not. The format
    // string repeats the precision, so the two must change together.
    return static_cast<std::size_t>(
        std::snprintf(out, fixed_text_capacity(precision) + 1, "%25.9f", value));
  }
};

struct with_to_chars {
  static std::size_t run(double value, char* out) {
    const auto result = std::to_chars(out, out + fixed_text_capacity(precision), value,
                                      std::chars_format::fixed, precision);
    // No padding and no null: -1.5 gives 12 bytes here but 25 from snprintf, so compare items, not
    // bytes, a second.
    return static_cast<std::size_t>(result.ptr - out);
  }
};

template <typename Formatter>
void format_values(benchmark::State& state, const std::vector<double>& values) {
  std::vector<char> buffer(fixed_field_capacity(precision, 25) + 1);
  std::size_t index = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes += Formatter::run(values[index], buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    // After index 16383, 16384 & 16383 gives 0, a wrap without a branch or a division.
    index = (index + 1) & (value_count - 1);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

template <typename Formatter>
void bm_realistic(benchmark::State& state) {
  static const std::vector<double> values = realistic_values();
  format_values<Formatter>(state, values);
}

template <typename Formatter>
void bm_random_bits(benchmark::State& state) {
  static const std::vector<double> values = random_bit_values();
  format_values<Formatter>(state, values);
}

BENCHMARK_TEMPLATE(bm_realistic, with_format_fixed);
BENCHMARK_TEMPLATE(bm_realistic, with_format_fixed_field);
BENCHMARK_TEMPLATE(bm_realistic, with_snprintf);
BENCHMARK_TEMPLATE(bm_realistic, with_to_chars);
BENCHMARK_TEMPLATE(bm_random_bits, with_format_fixed);
BENCHMARK_TEMPLATE(bm_random_bits, with_format_fixed_field);
BENCHMARK_TEMPLATE(bm_random_bits, with_snprintf);
BENCHMARK_TEMPLATE(bm_random_bits, with_to_chars);

}  // namespace
