#pragma once

#include <cstdint>
#include <string>

namespace gronfel_detail {

// How much memory a run holds at its peak. The reader keeps every stage's result to the end of
// the run, so the copies add up, stage by stage (F: file bytes, n: samples):
//   loading         the file, one buffer of its size + 1 (a stream of unknown size grows by
//                   doubling: old and new buffer are both alive while the bytes move)      F
//   find_markers    + a copy of every segment; the data segment is nearly the whole file     F
//   split_segments  + every element list: its text once more, and per element a string
//                   object (32 bytes) and its terminator, counted as 33 bytes an element    F
//   marker listing  + the console report's one copy at a time, of a segment or an element
//                   list; the data list is the largest                                       F
//   convert_data    + 8 bytes a value                                                        8n
//   value count     + the report's copy of the values                                        8n
//   write_data      + the table writer's buffer; the table itself is never held
// The listing's copy is gone before the values come, so a well-formed file peaks at the larger
// of 4F and 3F + 16n (measured: 3F + 16n), a block of commas at about 66 bytes a comma. Each
// check adds to what the reader holds the part its stage is about to add.
namespace memory_model {

constexpr std::uint64_t string_object_bytes = sizeof(std::string) + 1;

// Before a byte is known, a buffer of this size promises at least the file, the data segment
// and the data element, each about as large.
constexpr std::uint64_t least_run_bytes(std::uint64_t buffer) { return 3 * buffer; }

// An element list of a segment of `text` bytes cut into `elements` elements.
constexpr std::uint64_t element_list_bytes(std::uint64_t text, std::uint64_t elements) {
  return text + elements * string_object_bytes;
}

// What the reader holds once it adds `added` bytes that the console report copies once more.
constexpr std::uint64_t with_report_copy(std::uint64_t held, std::uint64_t added) {
  return held + 2 * added;
}

constexpr std::uint64_t value_bytes(std::uint64_t values) { return values * sizeof(double); }

}  // namespace memory_model

// Where the figures of the memory that applies are read; tests point them at a made-up tree.
struct memory_sources {
  std::string proc = "/proc";
  std::string cgroup = "/sys/fs/cgroup";
  std::uint64_t physical = 0;  // 0: the machine's, from sysconf
};

struct memory_limit {
  std::uint64_t bytes = UINT64_MAX;  // the most this process may hold in all; no figure: no limit
  const char* source = "";           // which figure it is, for the diagnostic
};

// The lowest of physical memory, the memory available (MemAvailable) and the limit of the
// process's control group and of each group above it. Memory others already use (in the
// machine, in a group) does not count as available; what this process holds does, and so do the
// group's file cache pages, which the kernel reclaims before it kills.
memory_limit applicable_memory_limit(const memory_sources& sources = {});

// Where the reader's memory checks read their figures: the machine's own unless a test points
// them at a made-up tree, before any reader runs.
memory_sources& checked_memory_sources();

}  // namespace gronfel_detail
