#pragma once

#include <cstdint>
#include <span>

#include "input/input_source.hpp"
#include "samples/sample_reader.hpp"
#include "samples/sample_types.hpp"

namespace gronfel_detail {

// How the samples are stored: their encoding and the scaling applied to each.
struct sample_encoding {
  const sample_type& type;
  double factor = 1.0;
  double offset = 0.0;
};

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

 private:
  const input_source& input;
  std::uint64_t first_byte;
  std::uint64_t samples;
  sample_encoding encoding;
};

}  // namespace gronfel_detail
