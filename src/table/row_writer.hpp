#pragma once

#include <cstddef>
#include <cstdint>

#include "output/output_file.hpp"
#include "samples/sample_reader.hpp"
#include "table/row_format.hpp"

namespace gronfel_detail {

// Where the rows go and how they are cut into chunks, one chunk formatted by one thread at a time.
struct row_plan {
  // Rows per chunk, and the text buffer each thread formats a chunk into.
  std::uint64_t chunk_rows;
  std::size_t buffer_bytes;
  // The file offset of the first row: the header's length.
  std::uint64_t first_offset;
};

// The most bytes one write hands to the file: below 2 MiB, so that no write covers an aligned
// 2 MiB range, which the page cache would then fill with large, slow-to-fill folios.
inline constexpr std::size_t largest_write = std::size_t{1} << 20;

// The chunk sizes for rows of this format on `threads` threads.
row_plan plan_rows(const row_format& format, std::uint64_t rows, std::uint64_t first_offset);
// What one thread holds at most, its values, its text and its own overhead, for any row count.
std::uint64_t row_buffer_bytes(const row_format& format);

// Writes every row on `threads` threads (at least 1; the caller's thread is one of them). A
// positional file gets each chunk at its offset while every row before it has the column
// length, and the rest in order; any other file gets every chunk in order. The first failure of
// any thread ends the write with that exception once every thread has stopped.
void write_rows(output_file& file, const sample_reader& values, const row_format& format,
                const row_plan& plan, unsigned threads);

}  // namespace gronfel_detail
