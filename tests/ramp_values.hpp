// Values that repeat every 2001 rows, negative and positive, with three decimals: for the table
// tests and the program that writes their tables under the write log.
#pragma once

#include <cstddef>
#include <vector>

namespace fixture {

inline std::vector<double> ramp(std::size_t count) {
  std::vector<double> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<double>(i % 2001) * 0.37 - 370;
  return values;
}

}  // namespace fixture
