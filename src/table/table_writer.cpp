#include "table/table_writer.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "system/thread_policy.hpp"
#include "table/block_writes.hpp"
#include "table/row_format.hpp"
#include "table/row_writer.hpp"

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

// Lays out the two header lines for the file without a copy of the texts, which may be long.
class header_writer {
 public:
  header_writer(block_sink& sink, std::int32_t width)
      : sink(sink), width(width > 0 ? static_cast<std::size_t>(width) : 0) {}

  // A text in its field; a second field that fills its width gets a blank before it.
  void field(std::string_view text, bool second) {
    if (width > 0 && second && text.size() >= width) put(" ");
    if (text.size() < width) blanks(width - text.size());
    put(text);
  }
  void put(std::string_view text) { sink.put(text); }

 private:
  void blanks(std::size_t count) {
    static constexpr std::string_view run = "                                ";
    for (; count > 0; count -= std::min(count, run.size())) put(run.substr(0, count));
  }

  block_sink& sink;
  std::size_t width;
};

void write_header(block_sink& sink, const table_header& header, std::int32_t width) {
  header_writer out(sink, width);
  const bool columns = width > 0;
  out.field("Time", false);
  if (!columns) out.put(",");
  out.field(header.channel_name, true);
  out.put("\n");
  out.field(header.time_unit, false);
  if (!columns) out.put(";");
  out.field(header.value_unit, true);
  out.put("\n");
}

}  // namespace

void write_table(output_file& file, const table_header& header, std::span<const double> values,
                 double time_step, double time_origin, std::int32_t precision, std::int32_t width) {
  write_table(file, header, value_span_reader(values), time_step, time_origin, precision, width, 1);
}

void write_table(output_file& file, const table_header& header, const sample_reader& values,
                 double time_step, double time_origin, std::int32_t precision, std::int32_t width,
                 unsigned threads) {
  // Started first, so that the processors' load is seen over the header's write too.
  thread_pacing pacing(threads);
  const std::uint64_t rows = values.count();
  file.reserve(least_table_size(rows, precision, width));
  block_sink sink(file, file.start_offset());
  write_header(sink, header, width);
  const row_format format(precision, width, time_step, time_origin);
  const table_start start{sink.kept(), sink.kept_offset()};
  write_rows(file, values, format, plan_rows(format, rows, start.offset + start.bytes.size()),
             start, pacing);
}

std::uint64_t header_length(const table_header& header, std::int32_t width) {
  const std::uint64_t field_width = width > 0 ? static_cast<std::uint64_t>(width) : 0;
  // As header_writer lays out a field: padded to the width, a full second one after a blank.
  const auto field = [field_width](std::size_t length, bool second) {
    return std::max<std::uint64_t>(length, field_width) +
           (field_width > 0 && second && length >= field_width ? 1 : 0);
  };
  return field(4, false) + field(header.channel_name.size(), true) +
         field(header.time_unit.size(), false) + field(header.value_unit.size(), true) +
         (field_width > 0 ? 2 : 4);
}

std::uint64_t table_writer_bytes(unsigned threads, std::int32_t precision, std::int32_t width,
                                 std::uint64_t header_bytes) {
  // The header's bytes after its last block boundary, kept for the first rows, and the threads'
  // buffers.
  return std::min<std::uint64_t>(header_bytes, block_bytes) +
         row_buffer_bytes(row_format(precision, width, 0, 0), thread_count(threads));
}

}  // namespace gronfel_detail
