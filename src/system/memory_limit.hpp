#pragma once

#include <cstdint>
#include <string>

namespace gronfel_detail {

// Where the figures of the memory that applies are read; tests point them at a made-up tree.
struct memory_sources {
  std::string proc = "/proc";
  std::string cgroup = "/sys/fs/cgroup";
  std::uint64_t physical = 0;  // 0: the machine's, from sysconf
};

struct memory_limit {
  std::uint64_t bytes = UINT64_MAX;  // the most this process may hold in all; no figure: no limit
  const char* source = "";           // which figure it is, for the diagnostic
  std::uint64_t own = 0;             // what this process held when the figures were read
  // The least room any control group above the process leaves it, whatever the other figures;
  // UINT64_MAX when no group sets a limit below physical memory. A group counts the page cache
  // of the files its processes write, too.
  std::uint64_t group = UINT64_MAX;
};

// The lowest of physical memory, the memory available (MemAvailable) and the limit of the
// process's control group and of each group above it. Memory others already use (in the
// machine, in a group) does not count as available; what this process holds does, and so do the
// group's file cache pages, which the kernel reclaims before it kills (but for those of tmpfs,
// shared memory and ramfs, which it cannot reclaim).
memory_limit applicable_memory_limit(const memory_sources& sources = {});

// Where the reader's memory checks read their figures: the machine's own unless a test points
// them at a made-up tree, before any reader runs.
memory_sources& checked_memory_sources();

}  // namespace gronfel_detail
