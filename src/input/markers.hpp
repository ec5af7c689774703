#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace gronfel_detail {

// One block of the format: the name the reader gives it and the key that starts it.
struct marker {
  std::string_view name;
  std::string_view key;
};

// The twelve blocks, in the order of their names, which is the order the reader lists them in.
inline constexpr std::array<marker, 12> markers = {{
    {"datas marker", "|CS"},
    {"datyp marker", "|CP"},
    {"dimen marker", "|CC"},
    {"ename marker", "|CN"},
    {"fileo marker", "|CK"},
    {"intro marker", "|CF"},
    {"minma marker", "|Cb"},
    {"param marker", "|CG"},
    {"punit marker", "|CR"},
    {"sampl marker", "|CD"},
    {"typei marker", "|NT"},
    {"vendo marker", "|NO"},
}};

inline constexpr std::size_t marker_count = markers.size();

// Each key is '|' and two bytes.
inline constexpr std::size_t key_size = 3;

// The slot of a marker's name in the table; nothing for a name outside it.
constexpr std::optional<std::size_t> marker_slot(std::string_view name) {
  for (std::size_t slot = 0; slot < marker_count; ++slot) {
    if (markers[slot].name == name) return slot;
  }
  return std::nullopt;
}

constexpr std::size_t slot_of(std::string_view name) { return *marker_slot(name); }

// The elements the reader takes, by block and position in its element list.
struct element_position {
  std::size_t slot;
  std::size_t index;
  const char* name;     // the block's name, for diagnostics
  const char* meaning;  // what the element holds, in plain words, for diagnostics
};

constexpr element_position at(std::string_view block, std::size_t index, const char* meaning) {
  return {slot_of(block), index, markers[slot_of(block)].name.data(), meaning};
}

inline constexpr std::size_t data_slot = slot_of("datas marker");
// The data block's leading elements; everything after the comma that ends them is the samples.
inline constexpr std::size_t data_leading_elements = 3;

inline constexpr element_position sample_bytes_element = at("datas marker", 3, "the samples");
inline constexpr element_position type_code_element =
    at("datyp marker", 4, "the element type code");
inline constexpr element_position type_size_element = at("datyp marker", 5, "the element width");
inline constexpr element_position scaling_flag_element = at("punit marker", 2, "the scaling flag");
inline constexpr element_position factor_element = at("punit marker", 3, "the scaling factor");
inline constexpr element_position offset_element = at("punit marker", 4, "the scaling offset");
inline constexpr element_position value_unit_element = at("punit marker", 7, "the value unit");
inline constexpr element_position time_step_element = at("sampl marker", 2, "the time step");
inline constexpr element_position time_unit_element = at("sampl marker", 5, "the time unit");
inline constexpr element_position time_origin_element =
    at("minma marker", 11, "the time of the first sample");
inline constexpr element_position channel_name_element = at("ename marker", 6, "the channel name");

}  // namespace gronfel_detail
