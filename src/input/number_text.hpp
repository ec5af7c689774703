#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "input/markers.hpp"

namespace gronfel_detail {

// Reads an element as strtol does in base 10 in the C locale, limited to the signed 32-bit range;
// throws gronfel_error naming the input, "stoi", the element, its text, its key and meaning, and
// `missing`, why the file lacks it, when it does (see missing_element).
std::int32_t to_int(const std::string& path, std::string_view text, element_position at,
                    std::string_view missing = {});
// Reads an element as strtod does in the C locale; throws as to_int does, with "stod".
double to_double(const std::string& path, std::string_view text, element_position at,
                 std::string_view missing = {});

// The shortest text that reads back as the same double.
std::string shortest(double value);

}  // namespace gronfel_detail
