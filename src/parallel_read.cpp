/*
 * Fills a span of samples by cutting it into contiguous parts that are read at the same time, the
 * calling thread taking the first. The threads share the reader, so its read must allow concurrent
 * calls, while each part writes its own stretch of the output and its own failure slot. Errors
 * surface only after the workers have ended.
 */
#include "parallel_read.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace gronfel_detail {
namespace {

// Fewer values than this a thread would cost more to start than it saves.
constexpr std::size_t least_values_a_thread = std::size_t{1} << 16;

}  // namespace

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void parallel_read(const sample_reader& values, std::uint64_t first, std::span<double> out,
                   unsigned threads) {
  if (threads == 0) threads = usable_processors();
  const std::size_t parts =
      std::min<std::size_t>(threads, std::max<std::size_t>(1, out.size() / least_values_a_thread));
  if (parts <= 1) return values.read(first, out);
  // Rounded up, so the last part takes what is left: 200000 values with 8 threads give 3 parts of
  // 66667, 66667 and 66666.
  const std::size_t share = (out.size() + parts - 1) / parts;
  std::vector<std::exception_ptr> failures(parts);
  std::vector<std::thread> workers;
  workers.reserve(parts - 1);
  const auto read_part = [&](std::size_t part) {
    try {
      const std::size_t begin = part * share;
      const std::size_t size = std::min(share, out.size() - begin);
      values.read(first + begin, out.subspan(begin, size));
    } catch (...) {
      // An exception leaving a thread's function would terminate the process.
      failures[part] = std::current_exception();
    }
  };
  std::size_t started = 1;
  try {
    for (; started < parts; ++started) workers.emplace_back(read_part, started);
  } catch (const std::system_error&) {
    // No more threads to be had: the caller's thread reads what was left for them.
  }
  read_part(0);
  // A failed start leaves started at the first part without a thread.
  for (std::size_t part = started; part < parts; ++part) read_part(part);
  for (std::thread& worker : workers) worker.join();
  // The failure of the lowest part wins, whichever came first in time.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace gronfel_detail
