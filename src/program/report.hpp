#pragma once

#include <ostream>

#include "gronfel/gronfel.hpp"

// Per marker: the block size, a hex and character dump of its first 512 bytes, its element count.
void print_marker_listing(const gronfel& reader, std::ostream& out);
// The number of samples, after read_channel.
void print_value_count(const gronfel& reader, std::ostream& out);
