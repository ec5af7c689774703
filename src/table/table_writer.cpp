#include "table/table_writer.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "system/processor_count.hpp"
#include "table/row_format.hpp"
#include "table/row_writer.hpp"

namespace gronfel_detail {
namespace {

// Threads a table is written on when the caller leaves the choice: past about four writers the
// kernel's per-file write lock is the limit, and more threads only spin on it.
constexpr unsigned default_thread_cap = 4;
// Threads a caller may ask for; more would only hold buffers.
constexpr unsigned most_threads = 64;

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

// Gathers the header's short pieces for one write; a long text goes to the file as it is.
constexpr std::size_t header_buffer_bytes = 4096;

// Writes the two header lines without a copy of the texts, which may be long; returns their
// length.
class header_writer {
 public:
  header_writer(output_file& file, std::int32_t width)
      : file(file), width(width > 0 ? static_cast<std::size_t>(width) : 0) {
    pending.reserve(header_buffer_bytes);
  }

  // A text in its field; a second field that fills its width gets a blank before it.
  void field(std::string_view text, bool second) {
    if (width > 0 && second && text.size() >= width) put(" ");
    if (text.size() < width) blanks(width - text.size());
    put(text);
  }
  void put(std::string_view text) {
    length += text.size();
    if (pending.size() + text.size() <= header_buffer_bytes) {
      pending += text;
      return;
    }
    flush();
    if (text.size() <= header_buffer_bytes) {
      pending = text;
      return;
    }
    for (std::size_t start = 0; start < text.size(); start += largest_write) {
      const std::string_view piece = text.substr(start, largest_write);
      file.write(piece.data(), piece.size());
    }
  }
  void flush() {
    file.write(pending.data(), pending.size());
    pending.clear();
  }
  std::uint64_t written() const noexcept { return length; }

 private:
  void blanks(std::size_t count) {
    static constexpr std::string_view run = "                                ";
    for (; count > 0; count -= std::min(count, run.size())) put(run.substr(0, count));
  }

  output_file& file;
  std::size_t width;
  std::string pending;
  std::uint64_t length = 0;
};

std::uint64_t write_header(output_file& file, const table_header& header, std::int32_t width) {
  header_writer out(file, width);
  const bool columns = width > 0;
  out.field("Time", false);
  if (!columns) out.put(",");
  out.field(header.channel_name, true);
  out.put("\n");
  out.field(header.time_unit, false);
  if (!columns) out.put(";");
  out.field(header.value_unit, true);
  out.put("\n");
  out.flush();
  return out.written();
}

// The most threads a write on `requested` threads may use, whatever the load.
unsigned thread_limit(unsigned requested) {
  if (requested != 0) return std::min(requested, most_threads);
  return std::min(usable_processors(), default_thread_cap);
}

unsigned table_threads(unsigned requested) {
  // In a batch that already keeps every processor busy, more threads would buy nothing.
  if (requested == 0) return std::min(idle_processors(usable_processors()), default_thread_cap);
  return thread_limit(requested);
}

}  // namespace

void write_table(output_file& file, const table_header& header, std::span<const double> values,
                 double time_step, double time_origin, std::int32_t precision, std::int32_t width) {
  write_table(file, header, value_span_reader(values), time_step, time_origin, precision, width, 1);
}

void write_table(output_file& file, const table_header& header, const sample_reader& values,
                 double time_step, double time_origin, std::int32_t precision, std::int32_t width,
                 unsigned threads) {
  const std::uint64_t rows = values.count();
  file.reserve(least_table_size(rows, precision, width));
  const std::uint64_t header_bytes = write_header(file, header, width);
  if (rows == 0) return;
  const row_format format(precision, width, time_step, time_origin);
  write_rows(file, values, format, plan_rows(format, rows, header_bytes), table_threads(threads));
}

std::uint64_t table_writer_bytes(unsigned threads, std::int32_t precision, std::int32_t width) {
  return header_buffer_bytes +
         thread_limit(threads) * row_buffer_bytes(row_format(precision, width, 0, 0));
}

}  // namespace gronfel_detail
