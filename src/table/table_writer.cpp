#include "table/table_writer.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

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

// Lays out the two header lines as pieces for `put`, without a copy of the texts, which may be
// long; counts their length.
class header_writer {
 public:
  using piece_sink = std::function<void(std::string_view)>;

  header_writer(piece_sink put, std::int32_t width)
      : sink(std::move(put)), width(width > 0 ? static_cast<std::size_t>(width) : 0) {}

  // A text in its field; a second field that fills its width gets a blank before it.
  void field(std::string_view text, bool second) {
    if (width > 0 && second && text.size() >= width) put(" ");
    if (text.size() < width) blanks(width - text.size());
    put(text);
  }
  void put(std::string_view text) {
    length += text.size();
    sink(text);
  }
  std::uint64_t written() const noexcept { return length; }

 private:
  void blanks(std::size_t count) {
    static constexpr std::string_view run = "                                ";
    for (; count > 0; count -= std::min(count, run.size())) put(run.substr(0, count));
  }

  piece_sink sink;
  std::size_t width;
  std::uint64_t length = 0;
};

std::uint64_t write_header(const header_writer::piece_sink& sink, const table_header& header,
                           std::int32_t width) {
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
  return out.written();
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
  write_header([&sink](std::string_view piece) { sink.put(piece); }, header, width);
  const row_format format(precision, width, time_step, time_origin);
  const table_start start{sink.kept(), sink.kept_offset()};
  write_rows(file, values, format, plan_rows(format, rows, start.offset + start.bytes.size()),
             start, pacing);
}

std::string header_text(const table_header& header, std::int32_t width) {
  std::string text;
  write_header([&text](std::string_view piece) { text += piece; }, header, width);
  return text;
}

std::uint64_t header_length(const table_header& header, std::int32_t width) {
  return write_header([](std::string_view) {}, header, width);
}

std::uint64_t table_size_estimate(const table_header& header, std::uint64_t rows,
                                  std::int32_t precision, std::int32_t width) {
  const std::uint64_t header_bytes = header_length(header, width);
  const std::uint64_t row = row_format(precision, width, 0, 0).usual_row_length();
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(rows, row, &size) || __builtin_add_overflow(size, header_bytes, &size))
    return UINT64_MAX;
  return size;
}

std::uint64_t table_writer_bytes(unsigned threads, std::int32_t precision, std::int32_t width,
                                 std::uint64_t header_bytes) {
  // The header's bytes after its last block boundary, kept for the first rows, and the threads'
  // buffers.
  return std::min<std::uint64_t>(header_bytes, block_bytes) +
         row_buffer_bytes(row_format(precision, width, 0, 0), working_threads(threads));
}

}  // namespace gronfel_detail
