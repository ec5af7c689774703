// Under a control group's memory limit anywhere from far below to just above the run's need,
// every run ends complete or in the out-of-memory diagnostic: never by the kernel's OOM killer,
// also with the table in memory (tmpfs), and a table on disk is written back as it goes. Needs
// root and the memory controller of control groups version 1; the groups it makes sit inside
// the test's own group and are removed again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "memory_folder.hpp"
#include "run_binary.hpp"
#include "system/memory_limit.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;

// The directory of this process's version 1 memory group; nothing without one.
std::optional<fs::path> own_memory_group() {
  std::ifstream table("/proc/self/cgroup");
  for (std::string line; std::getline(table, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::stringstream controllers(line.substr(first + 1, second - first - 1));
    for (std::string name; std::getline(controllers, name, ',');) {
      if (name == "memory") return fs::path("/sys/fs/cgroup/memory") / line.substr(second + 2);
    }
  }
  return std::nullopt;
}

bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// A memory group of its own for one run, with the given limit on memory, and on memory and swap
// where the kernel counts them; removed when it goes.
class limited_group {
 public:
  limited_group(const fs::path& parent, std::uint64_t limit)
      : path(parent / ("gronfel-limit-" + std::to_string(::getpid()))) {
    made = ::mkdir(path.c_str(), 0755) == 0;
    limited = made && write_text(path / "memory.limit_in_bytes", std::to_string(limit));
    if (limited && fs::exists(path / "memory.memsw.limit_in_bytes")) {
      limited = write_text(path / "memory.memsw.limit_in_bytes", std::to_string(limit));
    }
  }
  ~limited_group() {
    if (made) ::rmdir(path.c_str());
  }
  limited_group(const limited_group&) = delete;
  limited_group& operator=(const limited_group&) = delete;

  bool ready() const { return limited; }
  // The command that moves itself into the group, then becomes the converter.
  std::vector<std::string> command(const std::vector<std::string>& arguments) const {
    std::vector<std::string> line = {
        "/bin/sh", "-c",
        "echo $$ > '" + (path / "cgroup.procs").string() + "' && exec \"$0\" \"$@\"",
        GRONFEL_BINARY};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
  }

 private:
  fs::path path;
  bool made = false;
  bool limited = false;
};

// The group this process's groups go in, or why none can be made.
std::optional<fs::path> group_parent(std::string& why_not) {
  if (::geteuid() != 0) {
    why_not = "only root can make control groups";
    return std::nullopt;
  }
  const std::optional<fs::path> parent = own_memory_group();
  if (!parent || !fs::exists(*parent / "memory.limit_in_bytes")) {
    why_not = "no memory controller of control groups version 1";
    return std::nullopt;
  }
  const limited_group probe(*parent, 64 * mib);
  if (!probe.ready()) {
    why_not = "cannot make a memory group in " + parent->string();
    return std::nullopt;
  }
  return parent;
}

TEST(cgroup_limit, every_limit_ends_complete_or_out_of_memory) {
  if (test_support::address_sanitizer)
    GTEST_SKIP() << "the sanitizers' shadow memory is not the program's";
  std::string why_not;
  const std::optional<fs::path> parent = group_parent(why_not);
  if (!parent) GTEST_SKIP() << why_not;
  const fixture::temp_dir dir;
  const std::string input = dir.file("in.dat");
  const std::string output = dir.file("out.txt");
  fixture::write_generated(input, 4, 500'000);
  ASSERT_EQ(run_binary::run_converter({input, output}).status, 0);
  const std::string table = fixture::read_file(output);
  // An input the run opens and scans, then stops at its missing type code.
  const std::string empty = dir.file("empty.dat");
  fixture::write_file(empty, "");

  const std::string out_of_memory = "gronfel: " + input + ": out of memory";
  std::size_t completed = 0;
  std::size_t refused = 0;
  // From 1 MiB, twice what the kernel charges the program's start (some 500 KiB: the libraries'
  // pages are in the cache already), to well above the run's need of some 15 MiB. Right at the
  // start's own size the kernel may end any program, whatever it does.
  for (std::uint64_t limit = mib; limit <= 40 * mib; limit += limit < 4 * mib ? 256 * kib : mib) {
    SCOPED_TRACE(std::to_string(limit / kib) + " KiB");
    fs::remove(output);
    const limited_group group(*parent, limit);
    ASSERT_TRUE(group.ready());
    // Below what the program needs to start and reach its first memory check, the kernel ends
    // it whatever the input: such limits are left out, as they are for any program.
    const run_binary::outcome start = run_binary::process(group.command({empty, output})).wait();
    if (start.signal != 0) continue;
    const run_binary::outcome result = run_binary::process(group.command({input, output})).wait();
    EXPECT_EQ(result.signal, 0) << result.err;
    if (result.status == 0) {
      ++completed;
      EXPECT_EQ(fixture::read_file(output), table);
    } else {
      ++refused;
      EXPECT_EQ(result.err.substr(0, out_of_memory.size()), out_of_memory) << result.err;
      EXPECT_FALSE(fs::exists(output));
    }
  }
  EXPECT_GT(refused, 0u) << "no limit was low enough to refuse the run";
  EXPECT_GT(completed, 0u) << "no limit was high enough for the run";
}

// A table on tmpfs is memory that the kernel can neither write back nor reclaim: inside a group
// it converts when it fits beside the file it replaces, and otherwise ends in the diagnostic
// before a byte is written, the old file as it was. Never is the run killed.
TEST(cgroup_limit, a_table_in_memory_converts_or_ends_in_the_diagnostic_with_the_old_file_kept) {
  if (test_support::address_sanitizer)
    GTEST_SKIP() << "the sanitizers' shadow memory is not the program's";
  std::string why_not;
  const std::optional<fs::path> parent = group_parent(why_not);
  if (!parent) GTEST_SKIP() << why_not;
  const memory_folder::folder memory;
  if (memory.empty()) GTEST_SKIP() << "no tmpfs at /dev/shm";
  struct case_type {
    const char* name;
    std::uint64_t samples;    // 51 bytes a row
    std::uint64_t old_bytes;  // of the file at the output path
    bool converts;
  };
  constexpr std::uint64_t limit = 48 * mib;
  const std::vector<case_type> cases = {
      {"a 10 MB table", 200'000, 20, true},
      {"a 61 MB table", 1'200'000, 20, false},
      {"a 10 MB table beside the 40 MB file it replaces", 200'000, 40'000'000, false},
  };
  const fixture::temp_dir dir;
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir.file("in.dat");
    fixture::write_generated(input, 4, c.samples);
    ASSERT_EQ(run_binary::run_converter({input, dir.file("reference.txt")}).status, 0);
    const std::string output = memory.file("out.txt");
    const std::string old_file(c.old_bytes, 'o');
    fixture::write_file(output, old_file);

    const limited_group group(*parent, limit);
    ASSERT_TRUE(group.ready());
    const run_binary::outcome result = run_binary::process(group.command({input, output})).wait();
    EXPECT_EQ(result.signal, 0) << result.err;
    if (c.converts) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(fixture::read_file(output) == fixture::read_file(dir.file("reference.txt")));
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(result.err.starts_with("gronfel: " + input + ": out of memory: the input needs"))
          << result.err;
      EXPECT_TRUE(result.err.ends_with("MiB (control group)\n")) << result.err;
      EXPECT_TRUE(fixture::read_file(output) == old_file);
    }
  }
}

// What the preloaded watcher saw of the table's writeback.
struct write_back_report {
  std::uint64_t starts = 0;
  std::uint64_t waits = 0;
  std::uint64_t drops = 0;
  std::uint64_t written = 0;
  std::uint64_t most_unsettled = 0;
};

write_back_report read_report(const std::string& path) {
  std::istringstream text(fixture::read_file(path));
  write_back_report report;
  std::string word;
  text >> word >> report.starts >> word >> report.waits >> word >> report.drops >> word >>
      report.written >> word >> report.most_unsettled;
  return report;
}

// The recordings of the writeback tests: 16-bit rows that all have the column length, which go
// to their offsets on several threads, and 64-bit values too wide for their field, which go in
// order.
struct written_table {
  const char* name;
  std::string recording;
};

std::vector<written_table> written_tables() {
  fixture::description wide = fixture::typical(8);
  wide.samples = fixture::le_bytes(std::vector<double>(700'000, 1e20));
  fixture::description narrow = fixture::typical(4);
  narrow.samples = fixture::generate_samples(4, 800'000, fixture::signal::ramp);
  return {{"rows at their offsets", fixture::build(narrow)},
          {"rows in order", fixture::build(wide)}};
}

// On a file system that writes its pages back, a group charges the table's page cache to the
// run, and dirty pages are pages the kernel cannot take back at once: under a limit the writer
// sends each range to the disk as it is written and waits for and drops the range 1/16 of the
// limit behind its end (64 MiB: 4 MiB), so that what is not yet on the disk and dropped stays
// within that and two chunks of 1 MiB a thread: the one each writes, and those being settled.
TEST(cgroup_limit, a_table_on_disk_is_written_back_as_it_goes) {
  SKIP_WITHOUT_LINUX_CALLS("sync_file_range");
  std::string why_not;
  const std::optional<fs::path> parent = group_parent(why_not);
  if (!parent) GTEST_SKIP() << why_not;
  const fixture::temp_dir dir;
  if (memory_folder::in_memory(dir.path())) GTEST_SKIP() << "the test folder is in memory";
  constexpr std::uint64_t limit = 64 * mib;
  constexpr std::uint64_t most_unsettled = limit / 16 + 4 * 2 * mib;
  for (const written_table& table : written_tables()) {
    SCOPED_TRACE(table.name);
    const std::string input = dir.file("in.dat");
    fixture::write_file(input, table.recording);
    ASSERT_EQ(run_binary::run_converter({input, dir.file("reference.txt")}).status, 0);
    const std::string reference = fixture::read_file(dir.file("reference.txt"));
    ASSERT_GT(reference.size(), 2 * most_unsettled);
    const std::string output = dir.file("out.txt");

    const limited_group group(*parent, limit);
    ASSERT_TRUE(group.ready());
    const run_binary::outcome result =
        run_binary::process(group.command({input, output}),
                            {.environment = {"WRITE_BACK_SHIM_REPORT=" + dir.file("report")},
                             .preload = WRITE_BACK_SHIM})
            .wait();
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fixture::read_file(output) == reference);
    const write_back_report report = read_report(dir.file("report"));
    EXPECT_GT(report.starts, 0u);
    EXPECT_GT(report.waits, 0u);
    EXPECT_GT(report.drops, 0u);
    EXPECT_GT(report.written, reference.size() / 2);
    EXPECT_LE(report.most_unsettled, most_unsettled);
  }
}

// Without a limit of a control group the writer leaves the writeback to the kernel.
TEST(cgroup_limit, a_table_without_a_group_limit_is_left_to_the_kernel) {
  // The shim counts the writes of pwrite, which a portable build replaces by seek and write.
  SKIP_WITHOUT_LINUX_CALLS("pwrite");
  if (gronfel_detail::applicable_memory_limit().group != UINT64_MAX) {
    GTEST_SKIP() << "a control group limits this process's memory";
  }
  const fixture::temp_dir dir;
  for (const written_table& table : written_tables()) {
    SCOPED_TRACE(table.name);
    const std::string input = dir.file("in.dat");
    fixture::write_file(input, table.recording);
    const std::string output = dir.file("out.txt");
    const run_binary::outcome result = run_binary::run_converter(
        {input, output}, {.environment = {"WRITE_BACK_SHIM_REPORT=" + dir.file("report")},
                          .preload = WRITE_BACK_SHIM});
    EXPECT_EQ(result.status, 0) << result.err;
    const write_back_report report = read_report(dir.file("report"));
    EXPECT_GT(report.written, 0u);
    EXPECT_EQ(report.starts + report.waits + report.drops, 0u);
  }
}

}  // namespace
