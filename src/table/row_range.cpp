#include "table/row_range.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "table/row_writer.hpp"

namespace gronfel_detail {

void write_row_range(const sample_reader& values, const row_format& format, std::uint64_t first,
                     std::uint64_t count, const row_piece_sink& sink) {
  if (count == 0) return;
  const row_plan plan = plan_rows(format, count, 0);
  std::vector<double> chunk(static_cast<std::size_t>(plan.chunk_rows));
  // Pieces of at most 1 MiB, as the callers are promised; the writer's buffers take a block and
  // the rows across its ends.
  constexpr std::size_t largest_piece = std::size_t{1} << 20;
  std::vector<char> text(std::max(format.row_room(), std::min(plan.buffer_bytes, largest_piece)));
  for (std::uint64_t done = 0; done < count;) {
    const std::span<double> part(chunk.data(),
                                 static_cast<std::size_t>(std::min(plan.chunk_rows, count - done)));
    values.read(first + done, part);
    // A chunk of long rows may take more than one piece of text.
    for (std::size_t formatted = 0; formatted < part.size();) {
      char* end = text.data();
      formatted += format.format(part.subspan(formatted), first + done + formatted, end,
                                 text.data() + text.size());
      sink(std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
    }
    done += part.size();
  }
}

std::uint64_t row_range_bytes(const row_format& format) { return row_buffer_bytes(format, 1); }

}  // namespace gronfel_detail
