#include "table/row_format.hpp"

#include <cstring>

#include "table/fixed_format.hpp"

namespace gronfel_detail {

row_format::row_format(std::int32_t precision, std::int32_t width, double time_step,
                       double time_origin)
    : digits(precision < 0 ? 6 : precision),
      field_width(width > 0 ? static_cast<std::size_t>(width) : 0),
      step(time_step),
      origin(time_origin),
      // Two fields, the separator or blank between them and the line end.
      room(2 * fixed_field_capacity(digits, field_width) + 2) {}

std::size_t row_format::usual_row_length() const noexcept {
  if (columns()) return column_row_length();
  // Up to eight integer digits with the sign, the point and the decimals, twice, and the two
  // separators: most rows fit the chunk's buffer, so few chunks are written in pieces.
  return 2 * (9 + static_cast<std::size_t>(digits) + 1) + 2;
}

std::size_t row_format::format(std::span<const double> values, std::uint64_t first, char*& out,
                               const char* limit) const {
  if (digits == 9 && field_width == 25)
    return format_in_layout<true, true>(values, first, out, limit);
  if (columns()) return format_in_layout<false, true>(values, first, out, limit);
  return format_in_layout<false, false>(values, first, out, limit);
}

// The position and the layout live in locals: stores of table bytes through char pointers could
// alias any member, which would force every member through memory on every number.
template <bool nine_in_25, bool in_columns>
std::size_t row_format::format_in_layout(std::span<const double> values, std::uint64_t first,
                                         char*& out, const char* limit) const {
  const int precision = digits;
  const std::size_t width = field_width;
  const double time_step = step;
  const double time_origin = origin;
  const auto field = [precision, width](double value, char* at) {
    if (nine_in_25 && format_nine_in_25(value, at)) return at + 25;
    return at + format_fixed_field(value, precision, width, at);
  };
  const auto second_field = [precision, width](double value, char* at) {
    if (nine_in_25 && format_nine_in_25(value, at)) return at + 25;
    const std::size_t length = format_fixed_field(value, precision, width, at);
    // A number never starts with a blank, so a field that does is a padded one.
    if (!in_columns || (length == width && *at == ' ')) return at + length;
    std::memmove(at + 1, at, length);
    *at = ' ';
    return at + length + 1;
  };
  const std::size_t row_room = room;
  char* position = out;
  std::size_t done = 0;
  for (; done < values.size() && static_cast<std::size_t>(limit - position) >= row_room; ++done) {
    position = field(static_cast<double>(first + done) * time_step + time_origin, position);
    if (!in_columns) *position++ = ',';
    position = second_field(values[done], position);
    *position++ = '\n';
  }
  out = position;
  return done;
}

}  // namespace gronfel_detail
