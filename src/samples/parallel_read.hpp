#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "samples/sample_reader.hpp"

namespace gronfel_detail {

// Reads values first .. first + out.size() - 1 on `threads` threads, each its own parts of out
// (0: the library's default, working_threads(0), lowered as thread_pacing finds the processors
// busy); a range too short to share is read on the caller's thread. Rethrows the first failure
// of any thread once all have ended.
void parallel_read(const sample_reader& values, std::uint64_t first, std::span<double> out,
                   unsigned threads);
// The times of rows first .. first + out.size() - 1, as the table has them, the same way.
void parallel_times(double step, double origin, std::uint64_t first, std::span<double> out,
                    unsigned threads);
// Calls part(begin, end) for pieces of 0 .. count - 1 on `threads` threads, as parallel_read.
void in_parts(std::size_t count, unsigned threads,
              const std::function<void(std::size_t, std::size_t)>& part);

}  // namespace gronfel_detail
