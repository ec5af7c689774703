#include "table_writer.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "fixed_format.hpp"

namespace gronfel_detail {
namespace {

// A size the table cannot be shorter than, so that space claimed for it up front is never left
// over: each row holds two numbers, each at least its field width, or without a field at least
// one digit, the point and the decimals; 0 where the product would not fit.
std::uint64_t least_table_size(std::uint64_t rows, std::int32_t precision, std::int32_t width) {
  const std::int32_t decimals = precision < 0 ? 6 : precision;
  const std::uint64_t shortest_number =
      width > 0 ? static_cast<std::uint64_t>(width)
                : 1 + (decimals > 0 ? 1 + static_cast<std::uint64_t>(decimals) : 0);
  const std::uint64_t row = 2 * shortest_number + (width > 0 ? 1 : 2);
  std::uint64_t size = 0;
  return __builtin_mul_overflow(rows, row, &size) ? 0 : size;
}

// Gathers table text in one large buffer so that the file sees few, large writes.
class table_buffer {
 public:
  // A small table gets a buffer of about its size; a large one 1 MiB.
  table_buffer(output_file& file, std::int32_t precision, std::int32_t width, std::uint64_t rows)
      : file(file),
        precision(precision),
        width(width > 0 ? static_cast<std::size_t>(width) : 0),
        row_room(2 * fixed_field_capacity(precision, this->width) + 2),
        buffer(std::max<std::size_t>(
            static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, (rows + 2) * row_room)),
            row_room)) {}

  void text(std::string_view value) {
    char* out = room(value.size() + width);
    std::memcpy(out, value.data(), value.size());
    used += pad(out, value.size());
  }

  // Formats every row, with the write position in locals: stores of table bytes through char
  // pointers could alias any member, which would force it through memory on every number.
  // Rows first .. first + values.size() - 1.
  void rows(std::span<const double> values, std::uint64_t first, double time_step,
            double time_origin, bool columns) {
    if (precision == 9 && width == 25) {
      rows_in_layout<true>(values, first, time_step, time_origin, columns);
    } else {
      rows_in_layout<false>(values, first, time_step, time_origin, columns);
    }
  }

  void separator(char byte) {
    if (used == buffer.size()) finish();
    buffer[used++] = byte;
  }

  void finish() {
    file.write(buffer.data(), used);
    used = 0;
  }

 private:
  template <bool nine_in_25>
  void rows_in_layout(std::span<const double> values, std::uint64_t first, double time_step,
                      double time_origin, bool columns) {
    const int digits = precision;
    const std::size_t field_width = width;
    char* out = room(row_room);
    char* const begin = buffer.data();
    char* const last_row = begin + buffer.size() - row_room;
    const auto field = [digits, field_width](double value, char* at) {
      if (nine_in_25 && format_nine_in_25(value, at)) return at + 25;
      return at + format_fixed_field(value, digits, field_width, at);
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (out > last_row) {
        used = static_cast<std::size_t>(out - begin);
        finish();
        out = begin;
      }
      out = field(static_cast<double>(first + i) * time_step + time_origin, out);
      if (!columns) *out++ = ',';
      out = field(values[i], out);
      *out++ = '\n';
    }
    used = static_cast<std::size_t>(out - begin);
  }

  char* room(std::size_t bytes) {
    if (buffer.size() - used < bytes) {
      finish();
      if (buffer.size() < bytes) buffer.resize(bytes);
    }
    return buffer.data() + used;
  }

  // Right-aligns the length bytes at out in a field of width blanks; returns the field length.
  std::size_t pad(char* out, std::size_t length) const {
    if (length >= width) return length;
    std::memmove(out + (width - length), out, length);
    std::memset(out, ' ', width - length);
    return width;
  }

  output_file& file;
  const std::int32_t precision;
  const std::size_t width;
  // Two numbers and two separators at most.
  const std::size_t row_room;
  std::vector<char> buffer;
  std::size_t used = 0;
};

void write_header(table_buffer& table, const table_header& header, bool columns) {
  table.text("Time");
  if (!columns) table.separator(',');
  table.text(header.channel_name);
  table.separator('\n');
  table.text(header.time_unit);
  if (!columns) table.separator(';');
  table.text(header.value_unit);
  table.separator('\n');
}

}  // namespace

void write_table(output_file& file, const table_header& header, std::span<const double> values,
                 double time_step, double time_origin, std::int32_t precision, std::int32_t width) {
  write_table(file, header, value_span_reader(values), time_step, time_origin, precision, width, 1);
}

void write_table(output_file& file, const table_header& header, const sample_reader& values,
                 double time_step, double time_origin, std::int32_t precision, std::int32_t width,
                 unsigned /*threads*/) {
  const std::uint64_t rows = values.count();
  file.reserve(least_table_size(rows, precision, width));
  table_buffer table(file, precision, width, rows);
  const bool columns = width > 0;
  write_header(table, header, columns);
  std::vector<double> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(rows, 1 << 16)));
  for (std::uint64_t first = 0; first < rows; first += chunk.size()) {
    const std::span<double> part(chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                                   chunk.size(), rows - first)));
    values.read(first, part);
    table.rows(part, first, time_step, time_origin, columns);
  }
  table.finish();
}

std::uint64_t table_writer_bytes(unsigned /*threads*/, std::int32_t precision, std::int32_t width) {
  const std::uint64_t row_room =
      2 * fixed_field_capacity(precision, width > 0 ? static_cast<std::size_t>(width) : 0) + 2;
  return std::max<std::uint64_t>(1 << 20, row_room) + (std::uint64_t{1} << 16) * sizeof(double);
}

}  // namespace gronfel_detail
