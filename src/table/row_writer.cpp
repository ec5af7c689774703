#include "table/row_writer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <vector>

#include "system/worker_threads.hpp"

namespace gronfel_detail {
namespace {

// Enough rows that reading their samples costs little per row, few enough to keep values small.
constexpr std::uint64_t most_chunk_rows = std::uint64_t{1} << 16;

void lower_to(std::atomic<std::uint64_t>& limit, std::uint64_t value) noexcept {
  std::uint64_t seen = limit;
  while (value < seen && !limit.compare_exchange_weak(seen, value)) {
  }
}

// One thread's values and text of the chunk it formats.
struct chunk_buffers {
  explicit chunk_buffers(const row_plan& plan)
      : values(static_cast<std::size_t>(plan.chunk_rows)), text(plan.buffer_bytes) {}
  std::vector<double> values;
  std::vector<char> text;
};

class chunked_rows {
 public:
  chunked_rows(output_file& file, const sample_reader& values, const row_format& format,
               const row_plan& plan)
      : file(file),
        values(values),
        format(format),
        plan(plan),
        rows(values.count()),
        chunks((rows + plan.chunk_rows - 1) / plan.chunk_rows) {}

  std::uint64_t chunk_count() const noexcept { return chunks; }

  // Writes chunks at their offsets from the first on, up to the first whose rows are not all of
  // the column length; returns that chunk's index (the chunk count when there is none).
  std::uint64_t write_positional(unsigned threads) {
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> limit{chunks};
    failure_box failures;
    const std::uint64_t row_length = format.column_row_length();
    run_on_threads(threads, failures, [&] {
      chunk_buffers buffers(plan);
      for (std::uint64_t chunk = next++; chunk < limit && !failures.failed(); chunk = next++) {
        const std::span<double> part = read(chunk, buffers);
        char* end = buffers.text.data();
        const std::size_t done = format.format(part, first_row(chunk), end, text_end(buffers));
        const auto bytes = static_cast<std::size_t>(end - buffers.text.data());
        if (done < part.size() || bytes != part.size() * row_length) {
          // Every chunk before this one still gets written; later ones go in order.
          lower_to(limit, chunk);
          return;
        }
        // A chunk past one that broke the layout is written again in order.
        if (chunk >= limit) return;
        file.write_at(plan.first_offset + first_row(chunk) * row_length, buffers.text.data(),
                      bytes);
      }
    });
    return limit;
  }

  // Writes the chunks from `start` on, each after the one before it, from `offset` on.
  void write_ordered(unsigned threads, std::uint64_t start, std::uint64_t offset) {
    std::atomic<std::uint64_t> next{start};
    turn = start;
    position = offset;
    failure_box failures;
    run_on_threads(threads, failures, [&] {
      try {
        write_ordered_chunks(next, failures);
      } catch (...) {
        failures.keep(std::current_exception());
        // Wakes the threads waiting for a turn that will not come.
        { const std::lock_guard lock(mutex); }
        turn_changed.notify_all();
      }
    });
  }

 private:
  void write_ordered_chunks(std::atomic<std::uint64_t>& next, failure_box& failures) {
    chunk_buffers buffers(plan);
    for (std::uint64_t chunk = next++; chunk < chunks && !failures.failed(); chunk = next++) {
      const std::span<double> part = read(chunk, buffers);
      char* end = buffers.text.data();
      std::size_t done = format.format(part, first_row(chunk), end, text_end(buffers));
      if (!wait_for_turn(chunk, failures)) return;
      const auto bytes = static_cast<std::size_t>(end - buffers.text.data());
      if (done == part.size() && file.positional()) {
        // Its place is known once the chunk before it is formatted, so it is written beside
        // the others.
        const std::uint64_t at = position;
        position += bytes;
        pass_turn();
        write_at(at, buffers.text.data(), bytes);
        continue;
      }
      // A chunk too long for the buffer, or one for a pipe, is written while it is its turn.
      emit(buffers.text.data(), bytes);
      while (done < part.size()) {
        end = buffers.text.data();
        done += format.format(part.subspan(done), first_row(chunk) + done, end, text_end(buffers));
        emit(buffers.text.data(), static_cast<std::size_t>(end - buffers.text.data()));
      }
      pass_turn();
    }
  }

  std::uint64_t first_row(std::uint64_t chunk) const noexcept { return chunk * plan.chunk_rows; }

  std::span<double> read(std::uint64_t chunk, chunk_buffers& buffers) const {
    const std::uint64_t first = first_row(chunk);
    const std::span<double> part(buffers.values.data(),
                                 static_cast<std::size_t>(std::min(plan.chunk_rows, rows - first)));
    values.read(first, part);
    return part;
  }

  static const char* text_end(const chunk_buffers& buffers) noexcept {
    return buffers.text.data() + buffers.text.size();
  }

  bool wait_for_turn(std::uint64_t chunk, failure_box& failures) {
    std::unique_lock lock(mutex);
    turn_changed.wait(lock, [&] { return turn == chunk || failures.failed(); });
    return !failures.failed();
  }

  void pass_turn() {
    {
      const std::lock_guard lock(mutex);
      ++turn;
    }
    turn_changed.notify_all();
  }

  // Called only by the thread whose turn it is.
  void emit(const char* data, std::size_t size) {
    if (file.positional()) {
      write_at(position, data, size);
    } else {
      for (std::size_t start = 0; start < size; start += largest_write) {
        file.write(data + start, std::min(size - start, largest_write));
      }
    }
    position += size;
  }

  void write_at(std::uint64_t at, const char* data, std::size_t size) const {
    for (std::size_t start = 0; start < size; start += largest_write) {
      file.write_at(at + start, data + start, std::min(size - start, largest_write));
    }
  }

  output_file& file;
  const sample_reader& values;
  const row_format& format;
  const row_plan& plan;
  const std::uint64_t rows;
  const std::uint64_t chunks;
  std::mutex mutex;
  std::condition_variable turn_changed;
  std::uint64_t turn = 0;
  std::uint64_t position = 0;
};

}  // namespace

row_plan plan_rows(const row_format& format, std::uint64_t rows, std::uint64_t first_offset) {
  const std::size_t largest_buffer = std::max(largest_write, format.row_room());
  const std::uint64_t fitting = (largest_buffer - format.row_room()) / format.usual_row_length();
  const std::uint64_t chunk_rows = std::clamp<std::uint64_t>(
      fitting, 1, std::min(most_chunk_rows, std::max<std::uint64_t>(rows, 1)));
  // A small table gets a buffer of about its own size.
  const std::size_t buffer_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(
      largest_buffer, chunk_rows * format.usual_row_length() + format.row_room()));
  return {chunk_rows, buffer_bytes, first_offset};
}

std::uint64_t row_buffer_bytes(const row_format& format) {
  // Beyond the two buffers: the stack pages a thread touches, its bookkeeping and the
  // allocator's rounding of the buffers to whole pages.
  constexpr std::uint64_t thread_overhead = std::uint64_t{64} << 10;
  const row_plan plan = plan_rows(format, most_chunk_rows, 0);
  return plan.buffer_bytes + plan.chunk_rows * sizeof(double) + thread_overhead;
}

void write_rows(output_file& file, const sample_reader& values, const row_format& format,
                const row_plan& plan, unsigned threads) {
  chunked_rows rows(file, values, format, plan);
  const unsigned used = static_cast<unsigned>(
      std::clamp<std::uint64_t>(rows.chunk_count(), 1, std::max(threads, 1u)));
  std::uint64_t start = 0;
  if (file.positional() && format.columns()) start = rows.write_positional(used);
  if (start < rows.chunk_count()) {
    rows.write_ordered(used, start,
                       plan.first_offset + start * plan.chunk_rows * format.column_row_length());
  }
}

}  // namespace gronfel_detail
