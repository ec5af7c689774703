// Under a control group's memory limit anywhere from far below to just above the run's need,
// every run ends complete or in the out-of-memory diagnostic: never by the kernel's OOM killer.
// Needs root and the memory controller of control groups version 1; the groups it makes sit
// inside the test's own group and are removed again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "fixture.hpp"
#include "run_binary.hpp"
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

// A memory group of its own for one run, with the given limit; removed when it goes.
class limited_group {
 public:
  limited_group(const fs::path& parent, std::uint64_t limit)
      : path(parent / ("gronfel-limit-" + std::to_string(::getpid()))) {
    made = ::mkdir(path.c_str(), 0755) == 0;
    limited = made && write_text(path / "memory.limit_in_bytes", std::to_string(limit));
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

TEST(cgroup_limit, every_limit_ends_complete_or_out_of_memory) {
  if (test_support::address_sanitizer)
    GTEST_SKIP() << "the sanitizers' shadow memory is not the program's";
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make control groups";
  const std::optional<fs::path> parent = own_memory_group();
  if (!parent || !fs::exists(*parent / "memory.limit_in_bytes")) {
    GTEST_SKIP() << "no memory controller of control groups version 1";
  }
  {
    const limited_group probe(*parent, 64 * mib);
    if (!probe.ready()) GTEST_SKIP() << "cannot make a memory group in " << parent->string();
  }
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

}  // namespace
