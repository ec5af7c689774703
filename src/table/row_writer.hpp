#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "output/output_file.hpp"
#include "samples/sample_reader.hpp"
#include "system/thread_policy.hpp"
#include "table/row_format.hpp"

namespace gronfel_detail {

// How the rows are cut into pieces of work, one formatted by one thread at a time.
struct row_plan {
  // Rows formatted from one read of values, which make a chunk of a write in order; the text
  // buffer each thread formats into.
  std::uint64_t chunk_rows;
  std::size_t buffer_bytes;
  // The file offset of the first row: where the header ends.
  std::uint64_t first_offset;
};

// The chunk sizes for `rows` rows of this format, the first at first_offset.
row_plan plan_rows(const row_format& format, std::uint64_t rows, std::uint64_t first_offset);
// What `threads` threads hold at most, for any row count: each its values, its text and its own
// overhead. A write in order runs on half of them, each also holding the bytes it hands on.
std::uint64_t row_buffer_bytes(const row_format& format, unsigned threads);

// The bytes before the first row not yet written: the header after the last block boundary,
// and the file offset they start at.
struct table_start {
  std::string_view bytes;
  std::uint64_t offset;
};

// Writes `start` and every row on the threads `pacing` gives (the caller's thread is one of
// them), every write but the first and the last starting and ending on a block boundary of the
// file. A positional file gets each block at its offset while every row before it has the
// column length, and the rest in order; any other file gets every chunk in order, on half the
// threads. The first failure of
// any thread ends the write with that exception once every thread has stopped.
void write_rows(output_file& file, const sample_reader& values, const row_format& format,
                const row_plan& plan, const table_start& start, thread_pacing& pacing);

}  // namespace gronfel_detail
