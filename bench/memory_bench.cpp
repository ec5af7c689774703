// Prints the peak memory of the library's read (every value decoded) and of the program's run
// (table to /dev/null) against file size, for every element type, each in a fresh process, side
// by side; and the time a fresh process takes to read the last 1000 samples.
//
//   memory_bench PROGRAM [MB...]      (default sizes: 10 100 1000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "gronfel/gronfel.hpp"

namespace {

constexpr double mib = 1 << 20;

struct child_result {
  int status = -1;
  double peak_mib = 0;
  std::string out;
};

// Runs the command with its standard output in a pipe and the error stream kept; the peak is the
// child's own, from the kernel's accounting.
child_result run(const std::vector<std::string>& command) {
  int ends[2];
  if (::pipe(ends) != 0) std::exit(2);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[0]);
    ::close(ends[1]);
    std::vector<char*> argv;
    for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  ::close(ends[1]);
  child_result result;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int raw = 0;
  struct rusage usage {};
  ::wait4(pid, &raw, 0, &usage);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.peak_mib = static_cast<double>(usage.ru_maxrss) * 1024 / mib;
  return result;
}

// The library's read as a caller makes it: every value decoded into the reader.
int library_read(const std::string& path) {
  try {
    gronfel reader = gronfel::open(path);
    std::ostringstream type_code;
    reader.convert_data(type_code);
    std::printf("%zu\n", reader.sample_values().size());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

// A range read from a fresh reader; prints its milliseconds, opening and scanning included.
int range_read(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const gronfel reader = gronfel::open(path);
  std::vector<double> last(std::min<std::uint64_t>(1000, reader.sample_count()));
  reader.read_values(reader.sample_count() - last.size(), last);
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", elapsed.count());
  return 0;
}

std::size_t sample_size(int code) { return code == 7 ? 4 : code < 5 ? 2 : 8; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--library") return library_read(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--range") return range_read(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: memory_bench PROGRAM [MB...]\n");
    return 2;
  }
  const std::string program = argv[1];
  std::vector<std::uint64_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10, 100, 1000};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const fixture::temp_dir dir;
  const std::string input = dir.file("input.dat");

  std::printf("%-4s %8s %11s | %12s %12s | %12s %12s | %9s\n", "type", "file MiB", "samples",
              "library MiB", "goal MiB", "program MiB", "goal MiB", "last 1000");
  for (const std::uint64_t megabytes : sizes) {
    for (const int code : {3, 4, 5, 6, 7, 8}) {
      const std::uint64_t samples = megabytes * 1'000'000 / sample_size(code);
      fixture::write_generated(input, code, samples);
      const double file_mib = static_cast<double>(std::filesystem::file_size(input)) / mib;
      const child_result library = run({self, "--library", input});
      const child_result whole = run({program, input, "/dev/null"});
      const child_result range = run({self, "--range", input});
      // The goals: the file, 8 bytes a sample and 16 MiB; 32 MiB and the header blocks, which
      // are under 1 KiB here.
      const double library_goal = file_mib + 8.0 * static_cast<double>(samples) / mib + 16;
      std::printf("%-4d %8.1f %11llu | %12.1f %12.1f | %12.1f %12.1f | %6.2f ms%s\n", code,
                  file_mib, static_cast<unsigned long long>(samples), library.peak_mib,
                  library_goal, whole.peak_mib, 32.0, std::atof(range.out.c_str()),
                  library.status == 0 && whole.status == 0 ? "" : "  (a run failed)");
      std::fflush(stdout);
      std::filesystem::remove(input);
    }
  }
  return 0;
}
