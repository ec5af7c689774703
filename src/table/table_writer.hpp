#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "output/output_file.hpp"
#include "samples/sample_reader.hpp"

namespace gronfel_detail {

// The converter's own layout: nine decimals, each column right-aligned in 25 characters.
inline constexpr std::int32_t table_precision = 9;
inline constexpr std::int32_t table_width = 25;

// The three texts of the two header lines, written unchanged.
struct table_header {
  std::string_view channel_name;
  std::string_view time_unit;
  std::string_view value_unit;
};

// Writes the header and one row per value (time i * time_step + time_origin) to file: width 1
// or more gives right-aligned fields of that width, 0 or less rows joined by ','. Numbers carry
// precision decimals as printf's %.*f writes them. Does not commit the file.
void write_table(output_file& file, const table_header& header, std::span<const double> values,
                 double time_step, double time_origin, std::int32_t precision, std::int32_t width);

// The same table from values read a chunk at a time, on `threads` threads (1: the caller's
// thread alone; 0: the library's default, working_threads(0), lowered as thread_pacing finds the
// processors busy). Every write but the first and the last starts and ends on a block boundary
// of the file. The bytes are the same for any number of threads. A failure on any thread (a read
// error of the values, a write error) ends the write with it once every thread has stopped.
void write_table(output_file& file, const table_header& header, const sample_reader& values,
                 double time_step, double time_origin, std::int32_t precision, std::int32_t width,
                 unsigned threads);

// The two header lines write_table writes.
std::string header_text(const table_header& header, std::int32_t width);

// About the bytes of the table write_table writes: exact for the column layout while every number
// fits its field; otherwise rows of a length that most do not exceed.
std::uint64_t table_size_estimate(const table_header& header, std::uint64_t rows,
                                  std::int32_t precision, std::int32_t width);

// The most memory write_table holds at once on `threads` threads (0 as above), whatever the
// number of rows, for a header of header_bytes: for the memory checks of the run.
std::uint64_t table_writer_bytes(unsigned threads, std::int32_t precision, std::int32_t width,
                                 std::uint64_t header_bytes);
// The length of the two header lines write_table writes.
std::uint64_t header_length(const table_header& header, std::int32_t width);

}  // namespace gronfel_detail
