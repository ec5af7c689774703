#pragma once

#include <optional>
#include <string>

namespace gronfel_detail {

// The processors this process may run on: its affinity mask, and its control group's CPU quota
// where that is smaller. At least 1.
unsigned usable_processors();

// Of those, the ones that no other runnable task of the system is using right now, by the count
// of running tasks in /proc/stat: a batch that already fills the machine gets 1. At least 1.
unsigned idle_processors(unsigned usable);
// The count of running tasks in the text of /proc/stat, this one included; none without it.
std::optional<unsigned> running_tasks(const std::string& stat_text);

// The CPU quota of the control group that /proc/self/cgroup's text names, as whole processors
// rounded up, read through the cgroup mounts that /proc/self/mountinfo's text lists: the
// smallest of the group and its parents, cgroup v1 (cpu.cfs_quota_us over cpu.cfs_period_us) or
// v2 (cpu.max); none when no quota is set or the files cannot be read.
std::optional<unsigned> cgroup_quota_processors(const std::string& cgroup_text,
                                                const std::string& mountinfo_text);

}  // namespace gronfel_detail
