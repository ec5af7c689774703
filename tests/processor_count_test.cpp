// The threads a job runs on by default: the affinity mask, the control group's CPU quota, read
// through the cgroup mounts as /proc/self/cgroup and /proc/self/mountinfo name them, and how much
// of the mask's processors /proc/stat shows the other tasks using.
#include "system/processor_count.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "run_binary.hpp"
#include "system/thread_policy.hpp"
#include "test_support.hpp"

namespace {

using gronfel_detail::cgroup_quota_processors;

// One file of a made-up cgroup tree, its text written as it stands, so a case also decides whether
// there is a final newline.
struct quota_file {
  std::string path;  // below the scratch directory
  std::string text;
};

// One made-up system: its cgroup files, the two /proc texts that lead to them, and the processor
// count that must come out.
struct quota_case {
  std::string what;
  std::vector<quota_file> files;
  // Lines in the form of /proc/self/cgroup, "id:controllers:path"; the v2 group is the line with
  // id 0 and no controllers.
  std::string cgroup;
  // Mount lines with @ for the scratch directory.
  std::string mountinfo;
  // Empty when no quota applies, which is not the same as a quota of some large number.
  std::optional<unsigned> processors;
};

// Mount lines need absolute paths, but each case has its own directory, known only at run time;
// the copy taken by value is edited in place.
std::string with_root(std::string text, const std::string& root) {
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, root);
    // The search goes on behind the inserted path. Starting again at its first character would
    // find any @ in the path itself and replace it without end.
    at += root.size();
  }
  return text;
}

// The fourth field is the part of the hierarchy that is mounted, here all of it, and the fifth is
// where; the controllers stand in the last field, after the dash.
const std::string v1_mount = "30 25 0:26 / @/cpu rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n";
// A v2 mount names no controllers, so its type, cgroup2, has to identify it.
const std::string v2_mount = "31 25 0:27 / @/unified rw,nosuid - cgroup2 cgroup2 rw\n";

TEST(cgroup_quota_processors, reads_the_smallest_quota_of_the_group_and_its_parents) {
  // A quota divided by its period, rounded up, gives the processors: 150000 / 100000 is 1.5, so 2,
  // and 50000 / 100000 is 0.5, so 1. A group's path counts from the mount's root: /docker/abc on a
  // mount of /docker/abc is the mount point itself, while /elsewhere is not below that root and
  // yields nothing. Along a path the smallest quota wins wherever it stands: 8, 3 and 6 give 3.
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
    // Both mount points exist in every case, even without files below them, so "files missing"
    // tests absent quota files and not absent mounts.
    std::filesystem::create_directories(dir.path() / "cpu");
    std::filesystem::create_directories(dir.path() / "unified");
    for (const quota_file& file : c.files) {
      const std::filesystem::path path = dir.path() / file.path;
      std::filesystem::create_directories(path.parent_path());
      fixture::write_file(path.string(), file.text);
    }
    // Both /proc texts are passed in, so the quota of the machine running the test has no part in
    // the result.
    EXPECT_EQ(cgroup_quota_processors(c.cgroup, with_root(c.mountinfo, dir.path().string())),
              c.processors);
  }
}

// A text of /proc/stat over `ticks` ticks a processor from all-zero counters: each processor's
// busy ticks (user), and the rest idle.
std::string stat_after(const std::vector<std::pair<unsigned, unsigned>>& busy, unsigned ticks) {
  // The summary line's figures do not add up from the lines below it, so a reader that took it for
  // a processor would get wrong counts.
  std::string text = "cpu  1 2 3 4 5 6 7 8 0 0\n";
  for (const auto& [processor, used] : busy) {
    // The fourth number is idle time: 35 busy ticks of 100 give "cpu0 35 0 0 65" and zeros. The
    // busy ticks must not exceed the total, as the unsigned difference would wrap round.
    text += "cpu" + std::to_string(processor) + " " + std::to_string(used) + " 0 0 " +
            std::to_string(ticks - used) + " 0 0 0 0 0 0\n";
  }
  return text + "intr 12345 0 0\nprocs_running 40\n";
}

// The counters at the start of the interval, for the same processors as in stat_after. They are
// all zero, so the differences between the two texts are stat_after's own figures; the busy ticks
// are ignored here.
std::string stat_before(const std::vector<std::pair<unsigned, unsigned>>& busy) {
  std::string text;
  for (const auto& [processor, used] : busy) {
    text += "cpu" + std::to_string(processor) + " 0 0 0 0 0 0 0 0 0 0\n";
  }
  return text;
}

// Processors numbered from 0, all with the same busy ticks.
std::vector<std::pair<unsigned, unsigned>> processors(unsigned count, unsigned busy) {
  std::vector<std::pair<unsigned, unsigned>> list;
  for (unsigned processor = 0; processor < count; ++processor) list.emplace_back(processor, busy);
  return list;
}

// Consecutive processor numbers: mask_of(0, 3) is 0, 1, 2.
std::vector<unsigned> mask_of(unsigned first, unsigned count) {
  std::vector<unsigned> mask;
  for (unsigned processor = first; processor < first + count; ++processor)
    mask.push_back(processor);
  return mask;
}

TEST(per_processor_ticks, reads_each_processor_line) {
  const std::string text =
      "cpu  9 9 9 9 9 9 9 9 9 9\n"
      "cpu0 1 2 3 4 5 6 7 8 9 10\n"  // idle and iowait free; guest time is in user already
      "cpu12 10 0 0 30 0\n"          // an older kernel's shorter line
      "cpu3 1 2 3\n"                 // too short to tell idle time
      "cpux 1 2 3 4\n"
      "intr 1 2 3 4 5\n";
  const auto ticks = gronfel_detail::per_processor_ticks(text);
  // Two of the six lines count: the summary, the line without an idle field, the one without a
  // number and the interrupts are passed over. A wrong number ends the test here, before at() can
  // throw on a missing processor.
  ASSERT_EQ(ticks.size(), 2u);
  // Idle 4 plus iowait 5 is 9; the total is 1 to 8 added up, 36, without the two guest fields,
  // which would count that time twice.
  EXPECT_EQ(ticks.at(0).idle, 9u);
  EXPECT_EQ(ticks.at(0).total, 36u);
  // The result is keyed by the processor's number, not by its place in the text, so gaps such as 0
  // and 12 do no harm.
  EXPECT_EQ(ticks.at(12).idle, 30u);
  EXPECT_EQ(ticks.at(12).total, 40u);
}

// The expected counts follow one rule: add up the idle share of the mask's processors and the
// process's own use, round to the nearest, then keep within the mask, the quota and the cap, but
// at least 1. Four processors 35 % busy leave 2.6, so 3 threads; 40 % busy leave 2.4, so 2.
TEST(default_threads, follows_the_mask_the_quota_and_the_load_on_the_mask) {
  struct load_case {
    std::string what;
    std::vector<unsigned> mask;
    std::optional<unsigned> quota;
    // Busy ticks of 100 per processor, none for an idle machine; without texts, no load figures.
    std::optional<std::vector<std::pair<unsigned, unsigned>>> busy;
    // The processors' worth of the busy ticks that this process itself used. It counts as
    // available again: four full processors with 4 of its own give 4 threads, while fifteen full
    // ones with 1 of its own give 1.
    double own_processors;
    unsigned threads;
  };
  const load_case cases[] = {
      {"idle machine of 15 processors: the cap", mask_of(0, 15), std::nullopt, processors(15, 0), 0,
       4},
      {"no /proc/stat: the mask and the cap", mask_of(0, 3), std::nullopt, std::nullopt, 0, 3},
      {"one processor", {7}, std::nullopt, processors(8, 0), 0, 1},
      {"two processors of the mask, idle", {2, 5}, std::nullopt, processors(8, 0), 0, 2},
      {"every processor outside the mask busy", mask_of(0, 4), std::nullopt,
       std::vector<std::pair<unsigned, unsigned>>{
           {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 100}, {5, 100}, {6, 100}, {7, 100}},
       0, 4},
      {"every processor of the mask busy with other tasks", mask_of(0, 4), std::nullopt,
       processors(8, 100), 0, 1},
      {"busy with this process's own threads", mask_of(0, 4), std::nullopt, processors(4, 100), 4,
       4},
      {"a batch filling the machine, a run on one processor's worth", mask_of(0, 15), std::nullopt,
       processors(15, 100), 1, 1},
      {"half the mask busy", mask_of(0, 4), std::nullopt,
       std::vector<std::pair<unsigned, unsigned>>{{0, 100}, {1, 100}, {2, 0}, {3, 0}}, 0, 2},
      {"every processor half busy", mask_of(0, 4), std::nullopt, processors(4, 50), 0, 2},
      {"free processors rounded to the nearest: 2.6", mask_of(0, 4), std::nullopt,
       processors(4, 35), 0, 3},
      {"free processors rounded to the nearest: 2.4", mask_of(0, 4), std::nullopt,
       processors(4, 40), 0, 2},
      {"quota of two processors", mask_of(0, 8), 2u, processors(8, 0), 0, 2},
      {"quota of one", mask_of(0, 8), 1u, processors(8, 0), 0, 1},
      {"quota below the mask and load above it", mask_of(0, 8), 3u,
       std::vector<std::pair<unsigned, unsigned>>{
           {0, 100}, {1, 100}, {2, 100}, {3, 100}, {4, 100}, {5, 100}, {6, 0}, {7, 0}},
       0, 2},
      {"processors missing from /proc/stat count as free", mask_of(0, 4), std::nullopt,
       std::vector<std::pair<unsigned, unsigned>>{{0, 100}, {1, 100}}, 0, 2},
  };
  for (const load_case& c : cases) {
    SCOPED_TRACE(c.what);
    gronfel_detail::processor_view view;
    view.mask = c.mask;
    view.quota = c.quota;
    // Without busy figures both texts stay as the view was constructed, which stands for a system
    // without /proc/stat.
    if (c.busy) {
      view.stat_before = stat_before(*c.busy);
      // Over 100 ticks the busy figures of the cases read as percentages.
      view.stat_after = stat_after(*c.busy, 100);
    }
    view.own_processors = c.own_processors;
    EXPECT_EQ(gronfel_detail::default_threads(view), c.threads);
  }
}

TEST(default_threads, counts_steal_as_busy_and_waiting_for_a_disk_as_free) {
  gronfel_detail::processor_view view;
  view.mask = {0, 1, 2, 3};
  view.stat_before =
      "cpu0 0 0 0 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0\ncpu2 0 0 0 0 0 0 0 0\n"
      "cpu3 0 0 0 0 0 0 0 0\n";
  // user nice system idle iowait irq softirq steal: two processors taken by the host, two
  // waiting for the disk.
  view.stat_after =
      "cpu0 0 0 0 0 0 0 0 100\ncpu1 0 0 0 0 0 0 0 100\ncpu2 0 0 0 0 100 0 0 0\n"
      "cpu3 0 0 0 20 80 0 0 0\n";
  // Processors 0 and 1 spent all 100 ticks in steal, so neither is free; 2 was in iowait
  // throughout and 3 was idle for 20 and in iowait for 80, so both are free.
  EXPECT_EQ(gronfel_detail::default_threads(view), 2u);
}

TEST(working_threads, gives_a_forced_count_up_to_the_most_threads) {
  EXPECT_EQ(gronfel_detail::working_threads(1), 1u);
  EXPECT_EQ(gronfel_detail::working_threads(3), 3u);
  // A request above the limit is cut down to it, not refused; 1000 must not be below most_threads
  // for this to hold.
  EXPECT_EQ(gronfel_detail::working_threads(1000), gronfel_detail::most_threads);
  // Zero asks for the default, which depends on the machine and its load at that moment, so just
  // its bounds can be checked.
  EXPECT_GE(gronfel_detail::working_threads(0), 1u);
  EXPECT_LE(gronfel_detail::working_threads(0), gronfel_detail::default_thread_cap);
}

TEST(usable_processors, follows_the_affinity_mask) {
  SKIP_WITHOUT_LINUX_CALLS("the affinity mask");
  // The mask is changed in a child because it would otherwise stay in force for the tests that
  // follow in this process.
  const run_binary::outcome pinned = run_binary::in_child([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    // A failed pin is returned as text, so it shows in the comparison below instead of passing
    // unnoticed.
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return std::string("cannot pin");
    return std::to_string(gronfel_detail::usable_processors()) + " " +
           std::to_string(gronfel_detail::allowed_processors().size()) + " " +
           std::to_string(gronfel_detail::working_threads(0)) + " " +
           std::to_string(gronfel_detail::working_threads(3));
  });
  EXPECT_EQ(pinned.status, 0);
  // One usable processor, one entry in the allowed list and one thread by default, but 3 when 3
  // are asked for: a forced count is not held to the mask.
  EXPECT_EQ(pinned.out, "1 1 1 3");
  EXPECT_GE(gronfel_detail::usable_processors(), 1u);
}

// A fixed amount of a thread's own processor time, however long it takes on the wall clock.
void work_for(std::chrono::microseconds amount) {
  // This clock stands still while the thread waits for a processor, so on a quarter of one, 500
  // microseconds of work last about 2 milliseconds on the wall.
  const auto now = [] {
    timespec time{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  };
  const auto until = now() + amount;
  // It has to spin: a sleeping thread uses no processor time, so the end would never be reached.
  while (now() < until) {
  }
}

// Pieces of work a helper of a job on `requested` threads does, of at most `most`, pinned with
// the caller to two processors that three busy loops each keep busy.
int pieces_under_contention(unsigned requested, int most) {
  // The caller must have made sure of at least two allowed processors, as the first two entries
  // are used unchecked. Returns the pieces done, -1 when the set-up fails, or -2 when the caller's
  // own thread was told to stop.
  const std::vector<unsigned> allowed = gronfel_detail::allowed_processors();
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(allowed[0], &two);
  CPU_SET(allowed[1], &two);
  // Set before any fork or thread, so the loops and the helper inherit it.
  if (::sched_setaffinity(0, sizeof two, &two) != 0) return -1;
  std::vector<pid_t> loops;
  // Carries one byte from each loop once it is pinned.
  int started[2];
  if (::pipe(started) != 0) return -1;
  for (int loop = 0; loop < 6; ++loop) {
    const pid_t busy = ::fork();
    if (busy == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      cpu_set_t one;
      CPU_ZERO(&one);
      // Even loops go to the first processor and odd ones to the second, three on each. Pinning
      // each to one keeps the scheduler from spreading them unevenly.
      CPU_SET(allowed[static_cast<std::size_t>(loop % 2)], &one);
      ::sched_setaffinity(0, sizeof one, &one);
      const char ready = 1;
      if (::write(started[1], &ready, 1) != 1) ::_exit(1);
      // A loop with a side effect: an empty endless one may be compiled away.
      volatile unsigned long spins = 0;
      // The child never leaves this loop, so the code after it runs in the parent alone.
      for (;;) spins = spins + 1;
    }
    loops.push_back(busy);
  }
  // Every loop spins on its processor before the job starts.
  for (char ready = 0; loops.size() > 0 && ready < 6;) {
    char byte = 0;
    if (::read(started[0], &byte, 1) != 1) return -1;
    ++ready;
  }
  ::close(started[0]);
  ::close(started[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A count of 0 stands for the default, under which a helper may be stopped; any other is forced.
  gronfel_detail::thread_pacing pacing(requested);
  // Shared with the helper without a lock: the caller touches it again only after the helper has
  // been joined.
  int done = 0;
  std::thread helper([&] {
    gronfel_detail::thread_pacing::worker pace = pacing.join();
    // Counts finished pieces: a helper told to stop before its fifth piece leaves 4. Each piece
    // lies between begin_work and end_work, from which the pacing can compare work with elapsed
    // time.
    for (; done < most && pace.keeps_working(); ++done) {
      pace.begin_work();
      work_for(std::chrono::microseconds(500));
      pace.end_work();
    }
  });
  helper.join();
  // The caller's thread never stops.
  gronfel_detail::thread_pacing::worker own = pacing.join();
  // 50 pieces are 25 milliseconds of processor time under the same contention. A stop overwrites
  // the helper's count with -2, which fails both of the test's checks.
  for (int piece = 0; piece < 50; ++piece) {
    own.begin_work();
    work_for(std::chrono::microseconds(500));
    own.end_work();
    if (!own.keeps_working()) done = -2;
  }
  // The loops do not end by themselves; each is killed and then waited for, so that none stays
  // behind as a zombie.
  for (const pid_t busy : loops) {
    ::kill(busy, SIGKILL);
    ::waitpid(busy, nullptr, 0);
  }
  return done;
}

// Runs pieces_under_contention in a child, which alone changes its affinity; its result.
int in_child(unsigned requested, int most) {
  // The child's count is an int and can be negative, so it comes back through a pipe: an exit
  // status keeps just eight bits.
  int report[2];
  if (::pipe(report) != 0) return -3;
  const pid_t child = ::fork();
  if (child == 0) {
    const int done = pieces_under_contention(requested, most);
    // An int is far below the size up to which a pipe write is whole. _exit then leaves without
    // running the exit handlers or flushing the buffers copied from the test process.
    const bool sent = ::write(report[1], &done, sizeof done) == sizeof done;
    ::_exit(sent ? 0 : 1);
  }
  ::close(report[1]);
  int done = -4;
  // The parent has closed its own writing end, so a child that dies without reporting ends the
  // read at once and gives -4 instead of a hang.
  if (::read(report[0], &done, sizeof done) != sizeof done) done = -4;
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return done;
}

// Three busy loops a processor leave a helper a quarter of one: on the default count it stops
// after its first milliseconds of work; on a forced count it does all its work.
TEST(thread_pacing, stops_a_helper_that_gets_too_little_of_a_processor) {
  // The mask is looked at before forking, since the child indexes its first two processors.
  if (gronfel_detail::allowed_processors().size() < 2) GTEST_SKIP() << "needs two processors";
  const int most = 100;
  // All 100 pieces would be 50 milliseconds of processor time; the helper must stop before half of
  // that. The lower bound also rejects the negative error results and a helper that did no work.
  const int by_default = in_child(0, most);
  EXPECT_GT(by_default, 0);
  EXPECT_LT(by_default, most / 2);
  EXPECT_EQ(in_child(2, most), most);
}

}  // namespace
