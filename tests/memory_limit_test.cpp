// The memory limit that applies to a run, read from made-up proc and cgroup trees.
#include "system/memory_limit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;

// The shift is done in 64 bits because the figures below pass 32: 4 * gib alone would no longer
// fit, and a limit compared with it would be wrong.
constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;
// Read at run time because statm counts in pages: `own` is 1 MiB with pages of 4 KiB but 16 MiB
// with pages of 64 KiB, so the expected figures must follow the machine. It stands before `own`,
// which is computed from it at start-up.
const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
// Every tree's process holds 256 pages (the second field of statm).
const std::uint64_t own = 256 * page;
// Only the cases that list this file expect `own` in their figure. Without it the process counts
// as holding nothing, and a group's whole usage is that of others.
const std::pair<std::string, std::string> statm = {"proc/self/statm", "1000 256 100 10 0 500 0\n"};

// meminfo counts in kB, so `bytes` has to be a multiple of 1024 to come back exactly: gib is
// written as 1048576 kB. The lines around MemAvailable make the reader find it by its name, not by
// its place.
std::pair<std::string, std::string> available(std::uint64_t bytes) {
  return {"proc/meminfo",
          "MemTotal:       16777216 kB\nMemFree:         1000 kB\nMemAvailable:   " +
              std::to_string(bytes / 1024) + " kB\nBuffers:  10 kB\n"};
}

// Each line of the table is "id:controllers:path". The v2 hierarchy is the line "0::path"; a v1
// line names its controllers, possibly several with commas between them.
std::pair<std::string, std::string> groups(std::string table) {
  return {"proc/self/cgroup", std::move(table)};
}

// Each case builds a tree of its own and asks for the limit on a machine of 8 GiB. A figure whose
// file is missing or unreadable as a number drops out, and the lowest of the rest must win
// together with the name of its source.
TEST(memory_limit, is_the_lowest_figure_that_applies) {
  struct case_type {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path below the tree, content
    std::uint64_t expected;
    std::string source;
    // The least room of a group that sets a limit below physical memory: by default the
    // expected figure where a group gives it, and none elsewhere.
    std::uint64_t group = 0;
  };
  // A group's figure is its limit less what others use: usage, less reclaimable cache, less `own`.
  // In the first v2 case that is 100 MiB - 50 MiB of file cache, so 512 - (50 - own). With 60 MiB
  // of shmem among 100 MiB of cache only 40 are reclaimable: 200 - 40 = 160. The v1 case takes off
  // shmem and unevictable pages alike: 100 - 30 - 20 = 50, and 200 - 50 = 150. Entries such as
  // file_mapped, shmem_thp and the plain v1 cache stand before the wanted ones to catch a match by
  // prefix.
  const std::vector<case_type> cases = {
      {"nothing but physical memory", {}, 8 * gib, "physical memory"},
      {"available memory, with what the process holds",
       {statm, available(gib)},
       gib + own,
       "available memory"},
      {"available memory above physical memory", {available(9 * gib)}, 8 * gib, "physical memory"},
      {"meminfo without MemAvailable",
       {{"proc/meminfo", "MemTotal: 1 kB\n"}},
       8 * gib,
       "physical memory"},
      {"v2 group: its limit less what others use, file cache not counted",
       {statm,
        groups("0::/user.slice/app.service\n"),
        {"cgroup/user.slice/app.service/memory.max", "536870912\n"},
        {"cgroup/user.slice/app.service/memory.current", "104857600\n"},
        {"cgroup/user.slice/app.service/memory.stat", "anon 1\nfile_mapped 7\nfile 52428800\n"}},
       512 * mib - (50 * mib - own),
       "control group"},
      {"v2 group: the shared memory and tmpfs pages of its file cache are not reclaimable",
       {statm,
        groups("0::/a\n"),
        {"cgroup/a/memory.max", "536870912\n"},
        {"cgroup/a/memory.current", "209715200\n"},
        {"cgroup/a/memory.stat", "file 104857600\nshmem_thp 0\nshmem 62914560\n"}},
       512 * mib - (160 * mib - own),
       "control group"},
      {"v2 group without a limit below a parent with one",
       {groups("0::/user.slice/app.service\n"),
        {"cgroup/user.slice/app.service/memory.max", "max\n"},
        {"cgroup/user.slice/memory.max", "268435456\n"}},
       256 * mib,
       "control group"},
      {"v2 group that others have filled leaves nothing",
       {groups("0::/a\n"),
        {"cgroup/a/memory.max", "104857600\n"},
        {"cgroup/a/memory.current", "209715200\n"}},
       0,
       "control group"},
      {"v2 limit that is no number is ignored",
       {groups("0::/a\n"), {"cgroup/a/memory.max", "lots\n"}},
       8 * gib,
       "physical memory"},
      {"v1 memory hierarchy, total cache not counted",
       {statm,
        groups("5:cpu:/\n4:memory:/process_api/abc\n0::/\n"),
        {"cgroup/memory/process_api/abc/memory.limit_in_bytes", "1073741824\n"},
        {"cgroup/memory/process_api/abc/memory.usage_in_bytes", "209715200\n"},
        {"cgroup/memory/process_api/abc/memory.stat", "cache 1\ntotal_cache 104857600\n"}},
       gib - (100 * mib - own),
       "control group"},
      {"v1 group: neither tmpfs pages nor unevictable ones (ramfs) are reclaimable",
       {statm,
        groups("4:memory:/m\n"),
        {"cgroup/memory/m/memory.limit_in_bytes", "1073741824\n"},
        {"cgroup/memory/m/memory.usage_in_bytes", "209715200\n"},
        {"cgroup/memory/m/memory.stat",
         "total_cache 104857600\ntotal_shmem 31457280\ntotal_unevictable 20971520\n"}},
       gib - (150 * mib - own),
       "control group"},
      {"a group's limit above the memory available still limits the group",
       {available(gib), groups("0::/a\n"), {"cgroup/a/memory.max", "4294967296\n"}},
       gib,
       "available memory",
       4 * gib},
      {"v1 container: the group's path is not in the mounted tree, its root is the group",
       {groups("4:memory:/docker/abc\n"), {"cgroup/memory/memory.limit_in_bytes", "2147483648\n"}},
       2 * gib,
       "control group"},
      {"v1 memory controller mounted with another",
       {groups("3:cpuacct,memory:/job\n"),
        {"cgroup/memory/job/memory.limit_in_bytes", "1048576\n"}},
       mib,
       "control group"},
      {"v1 without a limit",
       {groups("4:memory:/\n"), {"cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       8 * gib,
       "physical memory"},
      {"a controller whose name only begins with memory is another",
       {groups("4:memory_tiers:/x\n"), {"cgroup/memory/x/memory.limit_in_bytes", "1048576\n"}},
       8 * gib,
       "physical memory"},
      {"the lowest of available memory, a v1 and a v2 group",
       {available(3 * gib),
        groups("4:memory:/m\n0::/u\n"),
        {"cgroup/memory/m/memory.limit_in_bytes", "2147483648\n"},
        {"cgroup/u/memory.max", "1073741824\n"}},
       gib,
       "control group"},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew inside the loop, so that no file of one case is found by the next.
    const fixture::temp_dir dir;
    for (const auto& [path, content] : c.files) {
      const fs::path file = dir.path() / path;
      // A case names files alone, so their folders are made here. Several files may share a
      // folder; one that exists already is no error.
      fs::create_directories(file.parent_path());
      fixture::write_file(file.string(), content);
    }
    const gronfel_detail::memory_limit limit = gronfel_detail::applicable_memory_limit(
        {(dir.path() / "proc").string(), (dir.path() / "cgroup").string(), 8 * gib});
    EXPECT_EQ(limit.bytes, c.expected);
    EXPECT_EQ(limit.source, c.source);
    // With no value of its own, a case expects the group's room to equal the limit if a group gave
    // it, even when that is 0, and UINT64_MAX, meaning no group limit, otherwise. The 4 GiB group
    // under 1 GiB of available memory needs its own value, as the two figures differ there.
    const std::uint64_t group =
        c.group != 0 ? c.group : (c.source == "control group" ? c.expected : UINT64_MAX);
    EXPECT_EQ(limit.group, group);
  }
}

// Physical memory given as 0 is the machine's own, read from the system.
TEST(memory_limit, of_an_empty_tree_is_this_machines_physical_memory) {
  // The folder stays empty, so both the proc and the cgroup path lead nowhere and physical memory
  // is the only figure left.
  const fixture::temp_dir dir;
  const gronfel_detail::memory_limit limit = gronfel_detail::applicable_memory_limit(
      {(dir.path() / "proc").string(), (dir.path() / "cgroup").string(), 0});
  EXPECT_EQ(limit.bytes, static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * page);
  // Made a std::string so that the text is compared; two C strings would be compared by address.
  EXPECT_EQ(std::string(limit.source), "physical memory");
}

// The machine's own trees always give a figure, from one of the three sources.
TEST(memory_limit, of_this_machine_is_a_figure_with_its_source) {
  const gronfel_detail::memory_limit limit = gronfel_detail::applicable_memory_limit();
  EXPECT_GT(limit.bytes, 0u);
  // UINT64_MAX would mean that no figure was found. The exact value depends on the machine and its
  // load, so only its bounds and its source can be checked.
  EXPECT_LT(limit.bytes, UINT64_MAX);
  const std::set<std::string> sources = {"physical memory", "available memory", "control group"};
  EXPECT_TRUE(sources.contains(limit.source)) << limit.source;
}

}  // namespace
