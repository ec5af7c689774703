#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "samples/sample_reader.hpp"
#include "table/row_format.hpp"

namespace gronfel_detail {

// Takes a piece of the table's text: whole rows, at most 1 MiB.
using row_piece_sink = std::function<void(std::string_view rows)>;

// Formats rows first .. first + count - 1 of the values (at most values.count()) and hands them
// to sink a piece at a time; reads only the values of those rows.
void write_row_range(const sample_reader& values, const row_format& format, std::uint64_t first,
                     std::uint64_t count, const row_piece_sink& sink);

// What write_row_range holds at once, whatever the range: for the memory check before it.
std::uint64_t row_range_bytes(const row_format& format);

}  // namespace gronfel_detail
