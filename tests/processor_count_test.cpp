// The processors a table is written on by default: the affinity mask and the control group's CPU
// quota, read through the cgroup mounts as /proc/self/cgroup and /proc/self/mountinfo name them.
#include "system/processor_count.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "private_dev.hpp"
#include "run_binary.hpp"
#include "test_support.hpp"

namespace {

using gronfel_detail::cgroup_quota_processors;

struct quota_file {
  std::string path;  // below the scratch directory
  std::string text;
};

struct quota_case {
  std::string what;
  std::vector<quota_file> files;
  std::string cgroup;
  // Mount lines with @ for the scratch directory.
  std::string mountinfo;
  std::optional<unsigned> processors;
};

std::string with_root(std::string text, const std::string& root) {
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, root);
    at += root.size();
  }
  return text;
}

const std::string v1_mount = "30 25 0:26 / @/cpu rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n";
const std::string v2_mount = "31 25 0:27 / @/unified rw,nosuid - cgroup2 cgroup2 rw\n";

TEST(cgroup_quota_processors, reads_the_smallest_quota_of_the_group_and_its_parents) {
  const quota_case cases[] = {
      {"v1 quota rounded up",
       {{"cpu/job/cpu.cfs_quota_us", "150000\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/job\n",
       v1_mount,
       2},
      {"v1 without a quota",
       {{"cpu/job/cpu.cfs_quota_us", "-1\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/job\n",
       v1_mount,
       std::nullopt},
      {"v1 quota of a parent",
       {{"cpu/a/cpu.cfs_quota_us", "50000\n"},
        {"cpu/a/cpu.cfs_period_us", "100000\n"},
        {"cpu/a/b/cpu.cfs_quota_us", "-1\n"},
        {"cpu/a/b/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/a/b\n",
       v1_mount,
       1},
      {"v1 mount of a subtree, as in a container",
       {{"cpu/cpu.cfs_quota_us", "400000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/docker/abc\n",
       "30 25 0:26 /docker/abc @/cpu rw - cgroup cgroup rw,cpuacct,cpu\n",
       4},
      {"v1 group outside the mount",
       {{"cpu/cpu.cfs_quota_us", "400000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/elsewhere\n",
       "30 25 0:26 /docker/abc @/cpu rw - cgroup cgroup rw,cpu\n",
       std::nullopt},
      {"v1 mount of another controller",
       {{"cpu/job/cpu.cfs_quota_us", "100000\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/job\n",
       "30 25 0:26 / @/cpu rw - cgroup cgroup rw,cpuset\n",
       std::nullopt},
      {"v2 quota", {{"unified/job/cpu.max", "300000 100000\n"}}, "0::/job\n", v2_mount, 3},
      {"v2 without a quota",
       {{"unified/job/cpu.max", "max 100000\n"}},
       "0::/job\n",
       v2_mount,
       std::nullopt},
      {"v1 and v2 both: the smaller",
       {{"unified/job/cpu.max", "300000 100000\n"},
        {"cpu/job/cpu.cfs_quota_us", "200000\n"},
        {"cpu/job/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/job\n0::/job\n",
       v1_mount + v2_mount,
       2},
      {"v1 nested: the group's own smaller quota",
       {{"cpu/a/cpu.cfs_quota_us", "400000\n"},
        {"cpu/a/cpu.cfs_period_us", "100000\n"},
        {"cpu/a/b/cpu.cfs_quota_us", "200000\n"},
        {"cpu/a/b/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/a/b\n",
       v1_mount,
       2},
      {"v2 nested: the smallest of three",
       {{"unified/a/cpu.max", "800000 100000\n"},
        {"unified/a/b/cpu.max", "300000 100000\n"},
        {"unified/a/b/c/cpu.max", "600000 100000\n"}},
       "0::/a/b/c\n",
       v2_mount,
       3},
      {"files missing", {}, "4:cpu,cpuacct:/job\n0::/job\n", v1_mount + v2_mount, std::nullopt},
      {"unreadable numbers",
       {{"unified/job/cpu.max", "lots\n"}},
       "0::/job\n",
       v2_mount,
       std::nullopt},
  };
  for (const quota_case& c : cases) {
    SCOPED_TRACE(c.what);
    const fixture::temp_dir dir;
    std::filesystem::create_directories(dir.path() / "cpu");
    std::filesystem::create_directories(dir.path() / "unified");
    for (const quota_file& file : c.files) {
      const std::filesystem::path path = dir.path() / file.path;
      std::filesystem::create_directories(path.parent_path());
      fixture::write_file(path.string(), file.text);
    }
    EXPECT_EQ(cgroup_quota_processors(c.cgroup, with_root(c.mountinfo, dir.path().string())),
              c.processors);
  }
}

TEST(running_tasks, reads_the_count_of_running_tasks) {
  const std::pair<std::string, std::optional<unsigned>> cases[] = {
      {"cpu  1 2 3\nprocs_running 7\nprocs_blocked 0\n", 7},
      {"procs_running 1", 1},
      {"cpu  1 2 3\nprocs_blocked 0\n", std::nullopt},
      {"procs_running many\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, count] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(gronfel_detail::running_tasks(text), count);
  }
}

// Shows a made-up /proc/stat to this process while it lives; the test's own mount namespace
// keeps it from every other process.
class made_up_stat {
 public:
  explicit made_up_stat(const std::string& text) {
    fixture::write_file(file, text);
    mounted = ::mount(file.c_str(), "/proc/stat", nullptr, MS_BIND, nullptr) == 0;
  }
  ~made_up_stat() {
    if (mounted) ::umount2("/proc/stat", MNT_DETACH);
  }
  made_up_stat(const made_up_stat&) = delete;
  made_up_stat& operator=(const made_up_stat&) = delete;
  bool shown() const { return mounted; }

 private:
  fixture::temp_dir dir;
  std::string file = dir.file("stat");
  bool mounted = false;
};

// The running tasks the system counts include the run itself, which is no other task: a run
// alone on the machine gets every processor it may use, and one on a full machine gets one.
TEST(idle_processors, the_run_itself_never_lowers_its_count) {
  if (const auto reason = test_support::private_mounts()) GTEST_SKIP() << *reason;
  for (const unsigned usable : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(usable);
    {
      const made_up_stat stat("cpu  1 2 3\nprocs_running 1\nprocs_blocked 0\n");
      if (!stat.shown()) GTEST_SKIP() << "cannot mount over /proc/stat: " << std::strerror(errno);
      EXPECT_EQ(gronfel_detail::idle_processors(usable), usable);
    }
    const made_up_stat full("procs_running " + std::to_string(usable + 3) + "\n");
    ASSERT_TRUE(full.shown());
    EXPECT_EQ(gronfel_detail::idle_processors(usable), 1u);
  }
}

TEST(usable_processors, follows_the_affinity_mask) {
  SKIP_WITHOUT_LINUX_CALLS("the affinity mask");
  const run_binary::outcome pinned = run_binary::in_child([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return std::string("cannot pin");
    return std::to_string(gronfel_detail::usable_processors());
  });
  EXPECT_EQ(pinned.status, 0);
  EXPECT_EQ(pinned.out, "1");
  EXPECT_GE(gronfel_detail::usable_processors(), 1u);
}

}  // namespace
