// Builds input files of the converter's keyed block format from readable descriptions.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace fixture {

// The C++ types of the six sample encodings the converter decodes.
template <class T>
concept sample_value = std::same_as<T, std::uint16_t> || std::same_as<T, std::int16_t> ||
    std::same_as<T, std::uint64_t> || std::same_as<T, std::int64_t> || std::same_as<T, float> ||
    std::same_as<T, double>;

// One sample encoding: its code in element 4 of |CP, its short name, its width in element 5.
struct sample_type {
  int code;
  std::string_view name;  // u16 i16 u64 i64 f32 f64
  int width_bits;
  std::size_t size;  // bytes per sample
};

// Both throw std::invalid_argument for a code or name the converter does not know.
const sample_type& type_of_code(int code);
const sample_type& type_of_name(std::string_view name);

// Writes sizeof(T) bytes at `out`, least significant first, whatever the host's byte order.
template <sample_value T>
void store_le(char* out, T value) {
  using bits_type =
      std::conditional_t<sizeof(T) == 2, std::uint16_t,
                         std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
  auto bits = std::bit_cast<bits_type>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<char>(bits & 0xffu);
    bits = static_cast<bits_type>(bits >> 8);
  }
}

template <sample_value T>
void append_le(std::string& out, T value) {
  char bytes[sizeof(T)];
  store_le(bytes, value);
  out.append(bytes, sizeof(T));
}

// Samples as the data block stores them: little-endian, no gaps.
template <sample_value T>
std::string le_bytes(const std::vector<T>& values) {
  std::string out;
  out.reserve(values.size() * sizeof(T));
  for (T value : values) append_le(out, value);
  return out;
}

template <sample_value T>
std::string le_bytes(std::initializer_list<T> values) {
  return le_bytes(std::vector<T>(values));
}

// Element 1 equal to this text is replaced by the byte length of the rest of the block
// (in the data block: the number of sample bytes, as recording software writes it).
inline constexpr std::string_view length_placeholder = "@len";
// Any element equal to this text is replaced by the number of sample bytes.
inline constexpr std::string_view size_placeholder = "@size";

// A file as text: header blocks without their ';', then the data block.
struct description {
  std::vector<std::string> blocks;          // e.g. "|CD,2,@len,1.0E-04,1,1,s,0,0,0"
  std::string data_head = "|CS,1,@len,1,";  // data block up to the first sample byte
  std::string samples;                      // sample bytes, see le_bytes
  std::string separator = ";\r\n";          // written after every header block
  std::string tail = ";";                   // written after the samples
};

// The file bytes, placeholders filled in.
std::string build(const description& desc);

// The typical recording: channel "Pressure_Cyl1" in bar, time step 1E-04 s, time origin 0.25,
// no samples yet; scaling on for code 4 (i16), off for the others. Element 1 of every block
// is length_placeholder. Throws std::invalid_argument for an unknown code.
description typical(int type_code);

// The block whose key is `key` (header blocks first, then the data head); throws
// std::out_of_range when there is none.
std::string& block(description& desc, std::string_view key);
void set_block(description& desc, std::string_view key, std::string text);
// Removes every header block with this key; throws std::out_of_range when there is none.
void remove_block(description& desc, std::string_view key);
// Sets element `index` (numbered from 0 after the key) of the block, adding empty
// elements when the block is shorter.
void set_element(description& desc, std::string_view key, std::size_t index,
                 std::string_view value);

// Deterministic signals for generated samples.
enum class signal {
  ramp,      // 0, 1, 2, ... (wrapping in the integer types)
  damped,    // damped sine bursts with noise, one burst per period (default 5000 samples)
  pressure,  // engine cylinder pressure in bar / 100, one cycle per period (default 600)
};
// Throws std::invalid_argument for a name other than ramp, damped, pressure.
signal signal_of_name(std::string_view name);

// `count` samples of the signal as little-endian bytes. Signals other than ramp are
// fractions of full scale: integers span their type's range, floats are 10 times the fraction.
// A period of 0 selects the signal's default.
std::string generate_samples(int type_code, std::size_t count, signal kind, std::size_t period = 0);

// Writes typical(type_code) with `count` damped samples, in chunks, without holding the file.
void write_generated(const std::string& path, int type_code, std::uint64_t count);

// Reads the description text format documented in make_fixture.cpp; throws
// std::runtime_error naming the line of the first error.
description parse_description(std::string_view text);

// Both throw std::runtime_error when the file cannot be written or read.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// A fresh directory under $TEST_TMPDIR (or the system's temporary directory), removed with
// everything in it when the object goes.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Path of a file inside the directory.
  std::string file(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace fixture
