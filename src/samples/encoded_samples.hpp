#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "input/input_source.hpp"
#include "samples/sample_reader.hpp"

namespace gronfel_detail {

// How the samples are stored: the element type code (3 to 8) and the scaling applied to each.
struct sample_encoding {
  std::int32_t type_code = 8;
  double factor = 1.0;
  double offset = 0.0;
};

// The bytes one sample of the type code takes.
std::size_t encoded_size(std::int32_t type_code);

// The values of samples stored in the input from byte first_byte on, decoded and scaled as they
// are read: straight from bytes in memory, or read with pread into the caller's buffer and
// decoded there.
class encoded_samples final : public sample_reader {
 public:
  encoded_samples(const input_source& input, std::uint64_t first_byte, std::uint64_t count,
                  sample_encoding encoding)
      : input(input), first_byte(first_byte), samples(count), encoding(encoding) {}

  std::uint64_t count() const override { return samples; }
  void read(std::uint64_t first, std::span<double> out) const override;
  std::optional<double> magnitude_bound() const override;

 private:
  const input_source& input;
  std::uint64_t first_byte;
  std::uint64_t samples;
  sample_encoding encoding;
};

}  // namespace gronfel_detail
