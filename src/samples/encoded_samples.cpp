/*
 * Turns stored little-endian samples into scaled doubles. A read works out where its range starts
 * in the input and picks the C++ type that matches the type code. From there the bytes are either
 * decoded straight from memory or read into the caller's buffer and widened in place, so no second
 * buffer is needed.
 */
#include "samples/encoded_samples.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace gronfel_detail {
namespace {

template <typename value_type>
value_type load_little_endian(const unsigned char* bytes) {
  value_type value;
  if constexpr (std::endian::native == std::endian::little) {
    // Copied rather than read through a cast pointer, since a sample may start at an address not
    // aligned for its type.
    std::memcpy(&value, bytes, sizeof value);
  } else {
    std::array<unsigned char, sizeof value> reversed;
    for (std::size_t i = 0; i < sizeof value; ++i) reversed[i] = bytes[sizeof value - 1 - i];
    std::memcpy(&value, reversed.data(), sizeof value);
  }
  return value;
}

template <typename code_type>
void decode(const unsigned char* bytes, std::span<double> out, double factor, double offset) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] =
        static_cast<double>(load_little_endian<code_type>(bytes + i * sizeof(code_type))) * factor +
        offset;
  }
}

// Decodes samples whose bytes were read into the start of out itself: from the last one back,
// each value is stored only over bytes of samples already decoded.
template <typename code_type>
void decode_in_place(std::span<double> out, double factor, double offset) {
  auto* const bytes = reinterpret_cast<unsigned char*>(out.data());
  // With 2-byte samples, value 1 fills bytes 8 to 15 while sample 0 still waits in bytes 0 and 1.
  // Going forward, value 0 would overwrite samples 1 to 3 before they were read.
  for (std::size_t i = out.size(); i-- > 0;) {
    // Loaded before the store below, as a sample and its value can share bytes: sample 0 does for
    // every type.
    const double value =
        static_cast<double>(load_little_endian<code_type>(bytes + i * sizeof(code_type)));
    const double scaled = value * factor + offset;
    std::memcpy(bytes + i * sizeof(double), &scaled, sizeof scaled);
  }
}

template <typename code_type>
void read_as(const input_source& input, std::uint64_t at, std::span<double> out, double factor,
             double offset) {
  if (input.is_in_memory()) {
    return decode<code_type>(input.memory().data() + at, out, factor, offset);
  }
  // The raw bytes fill only the front of out: 1000 two-byte samples take 2000 of its 8000 bytes.
  input.read(
      at, std::span(reinterpret_cast<unsigned char*>(out.data()), out.size() * sizeof(code_type)));
  decode_in_place<code_type>(out, factor, offset);
}

}  // namespace

void encoded_samples::read(std::uint64_t first, std::span<double> out) const {
  // Rows become bytes here: row 10 of 2-byte samples that start at byte 100 is at byte 120.
  const std::uint64_t at = first_byte + first * encoding.type.size;
  const double factor = encoding.factor;
  const double offset = encoding.offset;
  switch (encoding.type.code) {
    case 3:
      return read_as<std::uint16_t>(input, at, out, factor, offset);
    case 4:
      return read_as<std::int16_t>(input, at, out, factor, offset);
    case 5:
      return read_as<std::uint64_t>(input, at, out, factor, offset);
    case 6:
      return read_as<std::int64_t>(input, at, out, factor, offset);
    case 7:
      return read_as<float>(input, at, out, factor, offset);
    default:
      return read_as<double>(input, at, out, factor, offset);
  }
}

}  // namespace gronfel_detail
