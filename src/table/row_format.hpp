#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "table/nine_decimal_rows.hpp"

namespace gronfel_detail {

// The rows of a table: time i * step + origin and value, right-aligned in fields of `width`
// bytes (width 1 or more) or joined by ',' (0 or less), with `precision` decimals. A second field
// that fills or overflows its width gets one blank before it, so that it never runs into the first.
class row_format {
 public:
  // The kernel writes the rows of nine decimals in 25 bytes; the tests name each one.
  row_format(std::int32_t precision, std::int32_t width, double time_step, double time_origin,
             nine_row_kernel kernel = nine_row_kernel::fastest);

  bool columns() const noexcept { return field_width > 0; }
  // The length of every row whose two numbers are shorter than the width; 0 in the delimited
  // layout, where rows differ.
  std::size_t column_row_length() const noexcept { return columns() ? 2 * field_width + 1 : 0; }
  // The room a single row may need while it is written, its own bytes and scratch bytes beyond.
  std::size_t row_room() const noexcept { return room; }
  // A row length that most rows do not exceed, to size chunks with.
  std::size_t usual_row_length() const noexcept;

  // Formats rows first .. first + values.size() - 1 from out on while at least row_room() bytes
  // are left before limit; returns how many were formatted and sets out to the end of the text.
  std::size_t format(std::span<const double> values, std::uint64_t first, char*& out,
                     const char* limit) const;

 private:
  template <bool in_columns>
  std::size_t format_in_layout(std::span<const double> values, std::uint64_t first, char*& out,
                               const char* limit) const;
  // Nine decimals right-aligned in 25 bytes, the converter's own layout.
  std::size_t format_nine_rows(std::span<const double> values, std::uint64_t first, char*& out,
                               const char* limit) const;

  int digits;
  std::size_t field_width;
  double step;
  double origin;
  std::size_t room;
  nine_row_kernel kernel;
};

}  // namespace gronfel_detail
