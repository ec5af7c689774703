#pragma once

#include <ostream>

#include "gronfel.hpp"

// Per marker: the segment size, a hex and character dump of its first 512 bytes, its element count.
void print_marker_listing(gronfel& reader, std::ostream& out);
// The number of decoded sample values.
void print_value_count(const gronfel& reader, std::ostream& out);
