#include "table/row_writer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "system/worker_threads.hpp"
#include "table/block_writes.hpp"

namespace gronfel_detail {
namespace {

// Enough rows that reading their samples costs little per row, few enough to keep values small.
constexpr std::uint64_t most_chunk_rows = std::uint64_t{1} << 16;

void lower_to(std::atomic<std::uint64_t>& limit, std::uint64_t value) noexcept {
  std::uint64_t seen = limit;
  while (value < seen && !limit.compare_exchange_weak(seen, value)) {
  }
}

// One thread's values and the text of the rows it formats.
struct chunk_buffers {
  explicit chunk_buffers(const row_plan& plan)
      : values(static_cast<std::size_t>(plan.chunk_rows)), text(plan.buffer_bytes) {}
  std::vector<double> values;
  std::vector<char> text;
};

// The bytes of an ordered write after its last block boundary, which the next chunk's first
// write begins with: in a thread's carry slot, or outside any (the header's end).
struct carry {
  std::uint64_t offset = 0;
  std::size_t size = 0;
  const char* data = nullptr;
  // The slot that holds them and their number among the carries, or no slot.
  int slot = -1;
  std::uint64_t serial = 0;
};

// A thread's room for the bytes it hands on, shorter than a block. A carry's serial tells which
// bytes it holds: they are complete once `filled` reaches it, no longer needed once `consumed`
// does.
struct carry_slot {
  std::unique_ptr<char[]> bytes;
  std::uint64_t filled = 0;
  std::uint64_t consumed = 0;
  // The serial of the last carry given to the slot, whose bytes may still be needed.
  std::uint64_t assigned = 0;
};

// One chunk's part of an ordered write, fixed while it is its turn and done after: the carry
// before it and its own text, written up to write_end; the rest of its text is handed on in
// `next` (appended to the carry when the text reaches no boundary).
struct handoff {
  carry previous;
  std::string_view text;
  std::uint64_t write_end = 0;
  std::optional<carry> next;
  // The serial of the carry the slot of `next` held before, 0 for none.
  std::uint64_t prior = 0;
};

// A block and the two rows that cross its ends, formatted in one buffer.
std::size_t largest_buffer(const row_format& format) noexcept {
  return block_bytes + 2 * format.usual_row_length() + format.row_room();
}

class chunked_rows {
 public:
  chunked_rows(output_file& file, const sample_reader& values, const row_format& format,
               const row_plan& plan, const table_start& start)
      : file(file),
        values(values),
        format(format),
        plan(plan),
        start(start),
        rows(values.count()),
        row_length(format.column_row_length()) {}

  // The blocks of the file the rows of the column layout cover, the first with the header's end.
  std::uint64_t block_count() const noexcept {
    const std::uint64_t end = plan.first_offset + rows * row_length;
    return (end + block_bytes - 1) / block_bytes - block_start(plan.first_offset) / block_bytes;
  }

  // Writes whole blocks at their offsets from the first on, up to the first block one of whose
  // rows is not of the column length; returns that block's index (the count when there is none).
  std::uint64_t write_positional(thread_pacing& pacing, unsigned threads) {
    const std::uint64_t blocks = block_count();
    // The last block ends where the table ends only once every row before it has the column
    // length: it is written after the others, so that no early write ends off a boundary.
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> limit{blocks - 1};
    failure_box failures;
    run_on_threads(blocks > 1 ? threads : 1, failures, [&] {
      thread_pacing::worker pace = pacing.join();
      chunk_buffers buffers(plan);
      for (std::uint64_t block = next++; block < limit && !failures.failed(); block = next++) {
        if (!write_block(block, buffers, limit, &pace)) {
          // Every block before this one still gets written; later ones go in order.
          lower_to(limit, block);
          return;
        }
        if (!pace.keeps_working()) return;
      }
    });
    if (limit < blocks - 1) return limit;
    chunk_buffers buffers(plan);
    const std::atomic<std::uint64_t> last{blocks};
    return write_block(blocks - 1, buffers, last, nullptr) ? blocks : blocks - 1;
  }

  // Writes the rows from block `block` on, each chunk after the one before it, on `threads`
  // threads (at least 2): each thread hands the bytes after its last boundary on to the next.
  void write_ordered(thread_pacing& pacing, unsigned threads, std::uint64_t block) {
    start_ordered(block);
    slots.resize(threads);
    std::atomic<unsigned> slot_number{0};
    std::atomic<std::uint64_t> next{0};
    failure_box failures;
    run_on_threads(threads, failures, [&] {
      try {
        thread_pacing::worker pace = pacing.join();
        write_ordered_chunks(next, slot_number++, failures, pace);
      } catch (...) {
        failures.keep(std::current_exception());
        // Wakes the threads waiting for a turn or bytes that will not come.
        { const std::lock_guard lock(mutex); }
        changed.notify_all();
      }
    });
  }

  // The same on the caller's thread alone, which keeps the bytes after the last boundary at the
  // front of its own buffer and formats the next rows behind them.
  void write_ordered_alone(std::uint64_t block) {
    start_ordered(block);
    chunk_buffers buffers(plan);
    std::string_view before(carried.data, carried.size);
    std::uint64_t offset = carried.offset;
    std::size_t kept = 0;
    for (std::uint64_t row = first_row; row < rows;) {
      const std::span<double> part = read(row, std::min(plan.chunk_rows, rows - row), buffers);
      for (std::size_t done = 0; done < part.size();) {
        char* const from = buffers.text.data() + kept;
        char* end = from;
        done += format.format(part.subspan(done), row + done, end, text_end(buffers));
        kept += drop_skipped(from, static_cast<std::size_t>(end - from));
        const bool last = row + done == rows;
        const std::uint64_t text_offset = offset + before.size();
        const std::uint64_t cut = last ? text_offset + kept : block_start(text_offset + kept);
        if (cut > offset) {
          const auto written = static_cast<std::size_t>(cut - text_offset);
          const std::string_view pieces[] = {before, {buffers.text.data(), written}};
          write_blocks(file, offset, pieces);
          std::memmove(buffers.text.data(), buffers.text.data() + written, kept - written);
          kept -= written;
          before = {};
          offset = cut;
        } else if (done < part.size()) {
          // Rows longer than a small table's buffer was made for: a block's worth always fits.
          buffers.text.resize(largest_buffer(format));
        }
      }
      row += part.size();
    }
  }
  // Writes what the header left when there are no rows.
  void write_start() const {
    const std::string_view pieces[] = {start.bytes};
    write_blocks(file, start.offset, pieces);
  }

 private:
  // Formats the rows of one block of the column layout and writes the block unless it is at or
  // past `limit`; false when a row is not of the column length, which leaves it unwritten.
  bool write_block(std::uint64_t block, chunk_buffers& buffers,
                   const std::atomic<std::uint64_t>& limit, thread_pacing::worker* pace) const {
    const std::uint64_t rows_offset = plan.first_offset;
    const std::uint64_t low = (block_start(rows_offset) / block_bytes + block) * block_bytes;
    const std::uint64_t high = std::min(low + block_bytes, rows_offset + rows * row_length);
    // The rows that cross the block's ends are formatted whole, here and in the next block.
    const std::uint64_t first = block == 0 ? 0 : (low - rows_offset) / row_length;
    const std::uint64_t end = std::min(rows, (high - rows_offset + row_length - 1) / row_length);
    char* out = buffers.text.data();
    for (std::uint64_t row = first; row < end;) {
      const std::span<double> part = read(row, std::min(plan.chunk_rows, end - row), buffers);
      char* const before = out;
      if (pace != nullptr) pace->begin_work();
      const std::size_t done = format.format(part, row, out, text_end(buffers));
      if (pace != nullptr) pace->end_work();
      if (done < part.size() || static_cast<std::size_t>(out - before) != part.size() * row_length)
        return false;
      row += part.size();
    }
    // A block past one that broke the layout is written again in order.
    if (block >= limit) return true;
    const std::string_view text = text_of(buffers, out);
    if (block == 0) {
      const std::string_view pieces[] = {start.bytes, text.substr(0, high - rows_offset)};
      write_blocks(file, start.offset, pieces);
    } else {
      const std::uint64_t skipped = low - (rows_offset + first * row_length);
      const std::string_view pieces[] = {text.substr(skipped, high - low)};
      write_blocks(file, low, pieces);
    }
    return true;
  }

  // Where the ordered write starts: after the header, or at the start of block `block` of the
  // column layout, whose rows before it are written.
  void start_ordered(std::uint64_t block) {
    if (block == 0) {
      first_row = 0;
      carried = {start.offset, start.bytes.size(), start.bytes.data()};
    } else {
      // The block before ended inside this row or at its start.
      const std::uint64_t offset =
          (block_start(plan.first_offset) / block_bytes + block) * block_bytes;
      first_row = (offset - plan.first_offset) / row_length;
      skip = offset - (plan.first_offset + first_row * row_length);
      carried = {offset, 0, nullptr};
    }
    chunks = (rows - first_row + plan.chunk_rows - 1) / plan.chunk_rows;
  }

  // Drops from new text at `from` what is left of the bytes written already; returns what stays.
  std::size_t drop_skipped(char* from, std::size_t size) {
    const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip, size));
    std::memmove(from, from + dropped, size - dropped);
    skip -= dropped;
    return size - dropped;
  }

  void write_ordered_chunks(std::atomic<std::uint64_t>& next, unsigned slot, failure_box& failures,
                            thread_pacing::worker& pace) {
    chunk_buffers buffers(plan);
    for (std::uint64_t chunk = next++; chunk < chunks && !failures.failed(); chunk = next++) {
      const std::uint64_t first = first_row + chunk * plan.chunk_rows;
      const std::span<double> part = read(first, std::min(plan.chunk_rows, rows - first), buffers);
      char* end = buffers.text.data();
      pace.begin_work();
      std::size_t done = format.format(part, first, end, text_end(buffers));
      pace.end_work();
      if (!wait_for_turn(chunk, failures)) return;
      const bool last_chunk = chunk + 1 == chunks;
      if (done == part.size() && file.positional()) {
        // Its place is known once the chunk before it is formatted, so it is written beside
        // the others.
        const handoff work = hand_on(text_of(buffers, end), last_chunk, slot);
        pass_turn();
        complete(work, failures);
      } else {
        // A chunk too long for the buffer, or one for a descriptor written where it stands, is
        // written while it is its turn.
        complete(hand_on(text_of(buffers, end), last_chunk && done == part.size(), slot), failures);
        while (done < part.size()) {
          end = buffers.text.data();
          done += format.format(part.subspan(done), first + done, end, text_end(buffers));
          complete(hand_on(text_of(buffers, end), last_chunk && done == part.size(), slot),
                   failures);
        }
        pass_turn();
      }
      if (!pace.keeps_working()) return;
    }
  }

  // Fixes, while it is the chunk's turn, where its text goes and what it hands on.
  handoff hand_on(std::string_view text, bool last, unsigned slot) {
    const std::lock_guard lock(mutex);
    const std::size_t skipped =
        static_cast<std::size_t>(std::min<std::uint64_t>(skip, text.size()));
    skip -= skipped;
    text.remove_prefix(skipped);
    handoff work;
    work.previous = carried;
    work.text = text;
    const std::uint64_t end = carried.offset + carried.size + text.size();
    const std::uint64_t cut = last ? end : block_start(end);
    work.write_end = std::max(cut, carried.offset);
    if (end > work.write_end) {
      carry_slot& own = slots[slot];
      const std::uint64_t serial = ++serials;
      work.prior = own.assigned;
      own.assigned = serial;
      work.next = carry{work.write_end, static_cast<std::size_t>(end - work.write_end), nullptr,
                        static_cast<int>(slot), serial};
      carried = *work.next;
    } else {
      carried = carry{end, 0, nullptr};
    }
    return work;
  }

  // Writes the chunk's blocks and hands its last bytes on, waiting only for earlier chunks.
  void complete(const handoff& work, failure_box& failures) {
    const carry& previous = work.previous;
    wait_until(failures,
               [&] { return previous.slot < 0 || slots[previous.slot].filled >= previous.serial; });
    const char* previous_bytes =
        previous.slot < 0 ? previous.data : slots[previous.slot].bytes.get();
    const std::string_view before(previous_bytes, previous.size);
    const std::uint64_t text_offset = previous.offset + previous.size;
    const std::size_t written_text =
        static_cast<std::size_t>(std::max(work.write_end, text_offset) - text_offset);
    if (work.write_end > previous.offset) {
      const std::string_view pieces[] = {before, work.text.substr(0, written_text)};
      write_blocks(file, previous.offset, pieces);
    }
    if (!work.next) {
      consume(previous);
      return;
    }
    carry_slot& own = slots[work.next->slot];
    const bool appends = work.write_end == previous.offset;
    // Appending to bytes of its own slot keeps them where they are.
    const bool in_place = appends && previous.slot == work.next->slot;
    if (!in_place) {
      if (previous.slot == work.next->slot) consume(previous);
      wait_until(failures, [&] { return own.consumed >= work.prior; });
      if (!own.bytes) own.bytes = std::make_unique<char[]>(block_bytes);
      if (appends) std::memcpy(own.bytes.get(), before.data(), before.size());
    }
    const std::size_t kept = appends ? before.size() : 0;
    std::memcpy(own.bytes.get() + kept, work.text.data() + written_text,
                work.text.size() - written_text);
    consume(previous);
    {
      const std::lock_guard lock(mutex);
      own.filled = work.next->serial;
    }
    changed.notify_all();
  }

  void consume(const carry& done) {
    if (done.slot < 0) return;
    {
      const std::lock_guard lock(mutex);
      carry_slot& slot = slots[done.slot];
      slot.consumed = std::max(slot.consumed, done.serial);
    }
    changed.notify_all();
  }

  template <typename condition>
  void wait_until(failure_box& failures, condition ready) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ready() || failures.failed(); });
    if (failures.failed()) throw_stopped();
  }

  // Thrown by a thread that stops waiting because another failed, whose failure is kept first.
  [[noreturn]] static void throw_stopped() { throw std::runtime_error("stopped"); }

  std::span<double> read(std::uint64_t first, std::uint64_t count, chunk_buffers& buffers) const {
    const std::span<double> part(buffers.values.data(), static_cast<std::size_t>(count));
    values.read(first, part);
    return part;
  }

  static std::string_view text_of(const chunk_buffers& buffers, const char* end) noexcept {
    return {buffers.text.data(), static_cast<std::size_t>(end - buffers.text.data())};
  }

  static const char* text_end(const chunk_buffers& buffers) noexcept {
    return buffers.text.data() + buffers.text.size();
  }

  bool wait_for_turn(std::uint64_t chunk, failure_box& failures) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return turn == chunk || failures.failed(); });
    return !failures.failed();
  }

  void pass_turn() {
    {
      const std::lock_guard lock(mutex);
      ++turn;
    }
    changed.notify_all();
  }

  output_file& file;
  const sample_reader& values;
  const row_format& format;
  const row_plan& plan;
  const table_start start;
  const std::uint64_t rows;
  const std::uint64_t row_length;
  // The ordered write: its first row, the bytes of that row already written, its chunks.
  std::uint64_t first_row = 0;
  std::uint64_t skip = 0;
  std::uint64_t chunks = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t turn = 0;
  carry carried;
  std::uint64_t serials = 0;
  std::vector<carry_slot> slots;
};

}  // namespace

row_plan plan_rows(const row_format& format, std::uint64_t rows, std::uint64_t first_offset) {
  const std::size_t row = format.usual_row_length();
  const std::uint64_t buffer_bytes = std::min<std::uint64_t>(
      largest_buffer(format), std::max<std::uint64_t>(rows, 1) * row + format.row_room());
  const std::uint64_t fitting = (buffer_bytes - format.row_room()) / row;
  const std::uint64_t chunk_rows = std::clamp<std::uint64_t>(
      fitting, 1, std::min(most_chunk_rows, std::max<std::uint64_t>(rows, 1)));
  return {chunk_rows, static_cast<std::size_t>(buffer_bytes), first_offset};
}

std::uint64_t row_buffer_bytes(const row_format& format, unsigned threads) {
  // Beyond the buffers: the stack pages a thread touches, its bookkeeping and the allocator's
  // rounding of the buffers to whole pages.
  constexpr std::uint64_t thread_overhead = std::uint64_t{64} << 10;
  const row_plan plan = plan_rows(format, most_chunk_rows << 4, 0);
  const std::uint64_t each = plan.buffer_bytes + plan.chunk_rows * sizeof(double) + thread_overhead;
  // A write in order runs on half the threads, each also holding a carry buffer of up to a
  // block, less than its text buffer of a block and more.
  return std::max(threads, 1u) * each;
}

void write_rows(output_file& file, const sample_reader& values, const row_format& format,
                const row_plan& plan, const table_start& start, thread_pacing& pacing) {
  chunked_rows rows(file, values, format, plan, start);
  if (values.count() == 0) return rows.write_start();
  const std::uint64_t work =
      std::max<std::uint64_t>(1, (values.count() + plan.chunk_rows - 1) / plan.chunk_rows);
  const auto threads_for = [&] {
    return static_cast<unsigned>(std::clamp<std::uint64_t>(work, 1, pacing.threads()));
  };
  std::uint64_t block = 0;
  if (file.positional() && format.columns()) {
    block = rows.write_positional(pacing, threads_for());
    if (block == rows.block_count()) return;
    pacing.new_part();
  }
  // Half the threads, each with a carry buffer of up to a block beside its text, hold no more
  // than all of them at their offsets.
  const unsigned threads = std::max(threads_for() / 2, 1u);
  if (threads == 1) return rows.write_ordered_alone(block);
  rows.write_ordered(pacing, threads, block);
}

}  // namespace gronfel_detail
