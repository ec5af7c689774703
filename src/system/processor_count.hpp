#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gronfel_detail {

// The processors this process may run on: its affinity mask, and its control group's CPU quota
// where that is smaller. At least 1.
unsigned usable_processors();
// The numbers of the processors in the affinity mask, at least one.
std::vector<unsigned> allowed_processors();
// The processors of this process's CPU quota (cgroup_quota_processors of its own group).
std::optional<unsigned> quota_processors();

// The CPU quota of the control group that /proc/self/cgroup's text names, as whole processors
// rounded up, read through the cgroup mounts that /proc/self/mountinfo's text lists: the
// smallest of the group and its parents, cgroup v1 (cpu.cfs_quota_us over cpu.cfs_period_us) or
// v2 (cpu.max); none when no quota is set or the files cannot be read.
std::optional<unsigned> cgroup_quota_processors(const std::string& cgroup_text,
                                                const std::string& mountinfo_text);

// One processor's time so far in the ticks of /proc/stat: free (idle or waiting for a disk) and
// in all.
struct processor_ticks {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};
// The "cpuN" lines of a text of /proc/stat, by processor number.
std::map<unsigned, processor_ticks> per_processor_ticks(const std::string& stat_text);
// The text of /proc/stat; none where it cannot be read.
std::optional<std::string> processor_times();

// How many of the processors in `mask` the other tasks of the system left free between two texts
// of /proc/stat: each processor's free share of its ticks, summed, plus `own_processors`, this
// process's processor time over the same wall time, so that its own threads never count as
// others; at most the size of the mask. A processor missing from either text counts as free.
double free_processors(const std::string& before, const std::string& after,
                       std::span<const unsigned> mask, double own_processors);

}  // namespace gronfel_detail
