// A sample reader over little-endian sample bytes held in memory, decoding each chunk as it is
// asked for, as the converter's own reader does from the file: for the tests and benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "samples/sample_reader.hpp"

namespace fixture {

template <typename element>
class bytes_reader final : public gronfel_detail::sample_reader {
 public:
  bytes_reader(std::span<const char> bytes, double factor, double offset)
      : bytes(bytes), factor(factor), offset(offset) {}

  std::uint64_t count() const override { return bytes.size() / sizeof(element); }
  void read(std::uint64_t first, std::span<double> out) const override {
    const char* from = bytes.data() + first * sizeof(element);
    for (double& value : out) {
      element code;
      std::memcpy(&code, from, sizeof code);
      from += sizeof code;
      value = static_cast<double>(code) * factor + offset;
    }
  }

 private:
  std::span<const char> bytes;
  double factor;
  double offset;
};

}  // namespace fixture
