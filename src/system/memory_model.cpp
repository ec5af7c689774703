/*
 * Weighs a stage's estimated need against the memory limit and fails, with both in MiB, when the
 * need is larger.
 */
#include "system/memory_model.hpp"

#include "input/input_error.hpp"

namespace gronfel_detail {

void check_memory(const std::string& path, std::uint64_t added, const memory_limit& limit) {
  // Holding 100 MiB and adding 320 needs 438: the margin is 8 + 320 / 32.
  const std::uint64_t bytes = memory_model::needed_bytes(limit.own, added);
  if (bytes <= limit.bytes) return;
  fail(path, "out of memory: the input needs about " + std::to_string(bytes >> 20) +
                 " MiB, the limit is " + std::to_string(limit.bytes >> 20) + " MiB (" +
                 limit.source + ")");
}

void check_memory(const std::string& path, std::uint64_t added) {
  check_memory(path, added, applicable_memory_limit(checked_memory_sources()));
}

}  // namespace gronfel_detail
