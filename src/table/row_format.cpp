#include "table/row_format.hpp"

#include <algorithm>
#include <cstring>

#include "table/fixed_format.hpp"

namespace gronfel_detail {
namespace {

// The converter's own layout, nine decimals right-aligned in 25 bytes, has a path of its own.
constexpr int nine = 9;
constexpr std::size_t nine_width = 25;

// One number in its field or joined by ','; the second field of a row gets one blank before it
// when it fills its width, so that it never runs into the first.
template <bool in_columns>
[[gnu::always_inline]] inline char* general_field(double value, int precision, std::size_t width,
                                                  bool second, char* at) {
  if (in_columns && precision == nine && width == nine_width && format_nine_in_25(value, at)) {
    return at + nine_width;
  }
  const std::size_t length = format_fixed_field(value, precision, width, at);
  // A number never starts with a blank, so a field that does is a padded one.
  if (!in_columns || !second || (length == width && *at == ' ')) return at + length;
  std::memmove(at + 1, at, length);
  *at = ' ';
  return at + length + 1;
}

template <bool in_columns>
[[gnu::always_inline]] inline char* general_row(double time, double value, int precision,
                                                std::size_t width, char* at) {
  at = general_field<in_columns>(time, precision, width, false, at);
  if (!in_columns) *at++ = ',';
  at = general_field<in_columns>(value, precision, width, true, at);
  *at++ = '\n';
  return at;
}

// The row kernels count rows in doubles, exact below 2^53; tables stay far below it.
constexpr std::uint64_t exact_row_numbers = std::uint64_t{1} << 53;

}  // namespace

row_format::row_format(std::int32_t precision, std::int32_t width, double time_step,
                       double time_origin, nine_row_kernel kernel)
    : digits(precision < 0 ? 6 : precision),
      field_width(width > 0 ? static_cast<std::size_t>(width) : 0),
      step(time_step),
      origin(time_origin),
      // Two fields, the separator or blank between them and the line end.
      room(2 * fixed_field_capacity(digits, field_width) + 2),
      kernel(named_nine_row_kernel(kernel)) {}

std::size_t row_format::usual_row_length() const noexcept {
  if (columns()) return column_row_length();
  // Up to eight integer digits with the sign, the point and the decimals, twice, and the two
  // separators: most rows fit the chunk's buffer, so few chunks are written in pieces.
  return 2 * (9 + static_cast<std::size_t>(digits) + 1) + 2;
}

std::size_t row_format::format(std::span<const double> values, std::uint64_t first, char*& out,
                               const char* limit) const {
  if (digits == nine && field_width == nine_width)
    return format_nine_rows(values, first, out, limit);
  if (columns()) return format_in_layout<true>(values, first, out, limit);
  return format_in_layout<false>(values, first, out, limit);
}

// The position and the layout live in locals: stores of table bytes through char pointers could
// alias any member, which would force every member through memory on every number.
template <bool in_columns>
std::size_t row_format::format_in_layout(std::span<const double> values, std::uint64_t first,
                                         char*& out, const char* limit) const {
  const int precision = digits;
  const std::size_t width = field_width;
  const double time_step = step;
  const double time_origin = origin;
  const std::size_t row_room = room;
  char* position = out;
  std::size_t done = 0;
  for (; done < values.size() && static_cast<std::size_t>(limit - position) >= row_room; ++done) {
    const double time = static_cast<double>(first + done) * time_step + time_origin;
    position = general_row<in_columns>(time, values[done], precision, width, position);
  }
  out = position;
  return done;
}

std::size_t row_format::format_nine_rows(std::span<const double> values, std::uint64_t first,
                                         char*& out, const char* limit) const {
  if (kernel == nine_row_kernel::none || first + values.size() >= exact_row_numbers) {
    return format_in_layout<true>(values, first, out, limit);
  }
  char* position = out;
  std::size_t done = 0;
  while (done < values.size()) {
    // Rows that fit even if every one of them is as long as a row can be.
    const std::size_t fitting = static_cast<std::size_t>(limit - position) / room;
    if (fitting == 0) break;
    const std::size_t end = done + std::min(fitting, values.size() - done);
    position = write_nine_decimal_rows(kernel, values, first, step, origin, done, end, position);
    if (done == end) continue;
    // A row the kernel left to the general formatter.
    const double time = static_cast<double>(first + done) * step + origin;
    position = general_row<true>(time, values[done], nine, nine_width, position);
    ++done;
  }
  out = position;
  return done;
}

}  // namespace gronfel_detail
