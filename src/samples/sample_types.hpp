#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace gronfel_detail {

// One encoding of the samples, as the element type code names it.
struct sample_type {
  std::int32_t code;
  std::size_t size;         // bytes a sample takes
  std::int32_t width;       // the element width the type code needs, in bits
  const char* name;         // in plain words, for diagnostics
  const char* width_check;  // the condition text of the width check
};

// The six encodings, by type code from 3 on: decoding, the checks and their diagnostics read
// them all from here.
inline constexpr std::array<sample_type, 6> sample_types = {{
    {3, 2, 16, "unsigned 16-bit integer", "sizeof(unsigned short int)*8 == typesize"},
    {4, 2, 16, "signed 16-bit integer", "sizeof(signed short int)*8 == typesize"},
    {5, 8, 64, "unsigned 64-bit integer", "sizeof(unsigned long int)*8 == typesize"},
    {6, 8, 64, "signed 64-bit integer", "sizeof(signed long int)*8 == typesize"},
    {7, 4, 32, "32-bit float", "sizeof(float)*8 == typesize"},
    {8, 8, 64, "64-bit float", "sizeof(double)*8 == typesize"},
}};

inline constexpr std::int32_t first_type_code = sample_types.front().code;
inline constexpr std::int32_t last_type_code = sample_types.back().code;

// The encoding of a known type code; nothing for another.
constexpr const sample_type* sample_type_of(std::int32_t code) {
  if (code < first_type_code || code > last_type_code) return nullptr;
  return &sample_types[static_cast<std::size_t>(code - first_type_code)];
}

}  // namespace gronfel_detail
