// The table's rows for a range, handed to a caller's sink: for a front end that shows or saves
// the table without a file of its own (the page in the browser).
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gronfel/gronfel.hpp"
#include "input/input_error.hpp"
#include "samples/sample_reader.hpp"
#include "table/row_format.hpp"
#include "table/row_writer.hpp"
#include "table/table_writer.hpp"

namespace {

// The converter's layout: nine decimals, each column right-aligned in 25 characters.
constexpr std::int32_t table_precision = 9;
constexpr std::int32_t table_width = 25;
// Values read at once, 1 MiB of them: a read-at function pays for each call.
constexpr std::size_t values_per_piece = 131072;

}  // namespace

std::string gronfel::header_lines() const {
  return gronfel_detail::header_text({channel_name(), time_unit(), value_unit()}, table_width);
}

void gronfel::write_rows(std::uint64_t first, std::uint64_t count, const row_sink& sink) const {
  const std::uint64_t rows = sample_count();
  if (first > rows || count > rows - first) {
    gronfel_detail::fail(input_name(), "rows " + std::to_string(first) + " to " +
                                           std::to_string(first + count) + " are not among its " +
                                           std::to_string(rows) + " rows");
  }
  const gronfel_detail::row_format format(table_precision, table_width, time_step(), time_origin());
  const gronfel_detail::value_span_reader decoded(sample_values());
  const gronfel_detail::sample_reader& values =
      sample_values().empty() ? samples()
                              : static_cast<const gronfel_detail::sample_reader&>(decoded);
  std::vector<double> chunk(
      static_cast<std::size_t>(std::min<std::uint64_t>(count, values_per_piece)));
  std::vector<char> text(gronfel_detail::largest_write);
  for (std::uint64_t done = 0; done < count;) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(count - done, chunk.size()));
    const std::span<const double> part(chunk.data(), size);
    values.read(first + done, std::span<double>(chunk.data(), size));
    for (std::size_t formatted = 0; formatted < size;) {
      char* end = text.data();
      formatted += format.format(part.subspan(formatted), first + done + formatted, end,
                                 text.data() + text.size());
      sink(std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
    }
    done += size;
  }
}
