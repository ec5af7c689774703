#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "input/markers.hpp"

namespace gronfel_detail {

// Plain words about what the reader found, which follow a check's condition text in its
// diagnostic; every key, element number and meaning comes from the marker table.

// "|CP element 4, the element type code".
std::string element_label(element_position at);
// Why the element is not in the file: its block is not there (the file holds no key at all, or
// some), or the block has only list_size elements.
struct block_presence {
  bool block_found;
  std::size_t list_size;
  bool any_key;
};
std::string missing_element(element_position at, block_presence presence);

// What a scaling flag needs of the factor and offset, or that the flag is unknown.
std::string scaling_finding(std::int32_t flag);
// The type code read and the known ones.
std::string type_code_finding(std::int32_t code);
// The width read and the one the (known) type code needs.
std::string width_finding(std::int32_t code, std::int32_t width);
// The sample bytes read, in whole samples of the (known) type code and the bytes left over.
std::string length_finding(std::uint64_t bytes, std::int32_t code);

// What the input's last byte and data block say about a file cut short: nothing for a file that
// ends with the data block's ';' (a complete file's last byte), else the warning after the
// input's name. last_byte is nothing for an empty input; sample_bytes are the data element's.
struct data_block_end {
  bool has_data_block = false;
  std::optional<unsigned char> last_byte;
  bool has_samples_element = false;
  std::uint64_t sample_bytes = 0;
};
std::optional<std::string> incompleteness_warning(const data_block_end& end);
// For a file with two or more channel names before its samples, of which only the first is
// converted, the warning after the input's name; nothing for one or none. The name is shown as
// file names are, "" when it is empty.
std::optional<std::string> channels_warning(std::uint64_t channel_names, std::string_view first);
// "the file does not end with the |CS block's ';' (its last byte is 0x41): it may be cut short".
std::string not_ended_finding(unsigned char last_byte);

}  // namespace gronfel_detail
