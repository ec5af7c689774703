// The table writer on large tables, timed side by side with two floors in one run: cat of the
// finished table into a new file, and writing the same bytes from memory. Prints figures.
//
//   table_bench DIR [MODE] [RUNS]
//
// MODE: workloads (default; i16 20 M scaled, f32 10 M, f64 5 M samples), one-processor (the
// same workloads, the writer on one thread against the two floors, for a run under taskset),
// threads (the writer on 1 to 15 threads), write-sizes (bytes from memory in writes of 64 KiB to 8
// MiB), fallocate (bytes from memory with and without space claimed first), large (200 M 16-bit
// samples, a 10 GB table, and the writer's peak memory), writers (rows at their offsets against
// rows in order), goals (the default against forced counts and the write floors), growth (1 M to
// 200 M rows against the four-thread floor), once TYPE SAMPLES THREADS (one table, the unit of a
// batch, as bench/batch.sh runs it), copy TABLE (the from-memory floor of one finished table, in
// nanoseconds, for bench/end_to_end.sh), rows TYPE SAMPLES [KERNEL] (the rows formatted into
// memory alone, for callgrind), kernels (the same workloads formatted into memory by each row
// kernel in turn). After a first round that is not counted, each round runs every command once,
// in turn, each into a new file after the same clean-up and a sync, so no command pays another's
// writeback.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bytes_reader.hpp"
#include "fixture.hpp"
#include "output/output_file.hpp"
#include "table/row_format.hpp"
#include "table/table_writer.hpp"

namespace {

using fixture::bytes_reader;

// The typical recording's scaling of 16-bit codes; the float workloads are unscaled.
constexpr double i16_factor = 3.0518509475997192E-04;
constexpr double i16_offset = 1.250000000000000E-02;
constexpr double time_step = 1e-4;
constexpr double time_origin = 0.25;
constexpr std::size_t mib = std::size_t{1} << 20;

const gronfel_detail::table_header header{"Pressure_Cyl1", "s", "bar"};

struct workload {
  std::string name;
  std::string bytes;
  std::unique_ptr<gronfel_detail::sample_reader> reader;
};

workload make_workload(const std::string& name, std::uint64_t samples) {
  workload made{name, {}, nullptr};
  if (name == "i16") {
    made.bytes = fixture::generate_samples(4, samples, fixture::signal::damped);
    made.reader = std::make_unique<bytes_reader<std::int16_t>>(made.bytes, i16_factor, i16_offset);
  } else if (name == "f32") {
    made.bytes = fixture::generate_samples(7, samples, fixture::signal::damped);
    made.reader = std::make_unique<bytes_reader<float>>(made.bytes, 1.0, 0.0);
  } else {
    made.bytes = fixture::generate_samples(8, samples, fixture::signal::damped);
    made.reader = std::make_unique<bytes_reader<double>>(made.bytes, 1.0, 0.0);
  }
  return made;
}

double seconds_of(const std::function<void()>& command) {
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  command();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void write_with(const std::string& path, const gronfel_detail::sample_reader& reader,
                unsigned threads) {
  gronfel_detail::output_file file(path, std::nullopt);
  gronfel_detail::write_table(file, header, reader, time_step, time_origin, 9, 25, threads);
  file.commit();
}

void run_cat(const std::string& from, const std::string& to) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || ::dup2(out, 1) < 0) ::_exit(127);
    ::execlp("cat", "cat", from.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || status != 0) {
    throw std::runtime_error("cat failed");
  }
}

int create(const std::string& path) {
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) throw std::runtime_error("cannot create " + path);
  return out;
}

void put_all(int out, const char* data, std::size_t size, std::uint64_t offset, bool positional) {
  while (size > 0) {
    const ssize_t written = positional ? ::pwrite(out, data, size, static_cast<off_t>(offset))
                                       : ::write(out, data, size);
    if (written <= 0) throw std::runtime_error("write failed");
    data += written;
    size -= static_cast<std::size_t>(written);
    offset += static_cast<std::uint64_t>(written);
  }
}

// `total` bytes of `text` (repeated when shorter) in writes of `piece` bytes: one thread in
// order, or `threads` threads each taking every threads-th piece at its offset.
void from_memory(const std::string& path, const std::string& text, std::uint64_t total,
                 std::size_t piece, unsigned threads, bool claim) {
  const int out = create(path);
  if (claim) static_cast<void>(::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total)));
  const auto part = [&](unsigned first) {
    for (std::uint64_t at = std::uint64_t{first} * piece; at < total;
         at += std::uint64_t{threads} * piece) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - at));
      const std::size_t from = static_cast<std::size_t>(at % text.size());
      const std::size_t size_here = std::min(size, text.size() - from);
      put_all(out, text.data() + from, size_here, at, threads > 1);
      if (size_here < size)
        put_all(out, text.data(), size - size_here, at + size_here, threads > 1);
    }
  };
  if (threads == 1) {
    part(0);
  } else {
    std::vector<std::thread> helpers;
    for (unsigned t = 0; t < threads; ++t) helpers.emplace_back(part, t);
    for (std::thread& helper : helpers) helper.join();
  }
  ::close(out);
}

std::string read_all(const std::string& path) { return fixture::read_file(path); }

struct command {
  std::string name;
  std::function<void()> run;
  std::vector<double> times;
  // Processor seconds of this process and its children, all threads, per run.
  std::vector<double> cpu_times = {};
};

double cpu_seconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    for (const timeval& t : {usage.ru_utime, usage.ru_stime}) {
      total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    }
  }
  return total;
}

// Runs the commands in turn, `runs` rounds, each after removing every output; returns medians.
// Round 0 is not counted: on a virtual machine the first large writes after the workload was made
// can take seconds in the kernel's copy into new page-cache memory, all on the first command.
void interleave(std::vector<command>& commands, int runs, const std::vector<std::string>& outputs) {
  for (int round = 0; round <= runs; ++round) {
    for (command& c : commands) {
      for (const std::string& output : outputs) ::unlink(output.c_str());
      const double cpu_before = cpu_seconds();
      const double seconds = seconds_of(c.run);
      if (round == 0) continue;
      c.times.push_back(seconds);
      c.cpu_times.push_back(cpu_seconds() - cpu_before);
    }
  }
  for (const std::string& output : outputs) ::unlink(output.c_str());
}

std::string all_runs(const std::vector<double>& times) {
  std::ostringstream text;
  for (const double t : times) text << ' ' << static_cast<int>(t * 1000 + 0.5);
  return text.str();
}

struct workload_medians {
  const char* name;
  std::uint64_t samples;
  // The writers' medians in the order asked for, then cat's, then from memory's.
  std::vector<double> seconds;
};

// The workloads (i16 20 M, f32 10 M, f64 5 M), each timed in `runs` interleaved rounds: the
// writer on each thread count, cat of the finished table into a new file and its bytes from
// memory; every run goes to details.
std::vector<workload_medians> against_floors(
    const std::string& dir, int runs, const std::vector<std::pair<std::string, unsigned>>& writers,
    std::vector<std::string>& details) {
  const std::pair<const char*, std::uint64_t> sizes[] = {
      {"i16", 20'000'000}, {"f32", 10'000'000}, {"f64", 5'000'000}};
  std::vector<workload_medians> medians;
  for (const auto& [name, samples] : sizes) {
    const workload load = make_workload(name, samples);
    const std::string table = dir + "/table.txt";
    const std::string copy = dir + "/copy.txt";
    write_with(table, *load.reader, 1);
    const std::string text = read_all(table);
    std::vector<command> commands;
    for (const auto& [writer, threads] : writers) {
      commands.push_back({writer, [&, threads] { write_with(copy, *load.reader, threads); }, {}});
    }
    commands.push_back({"cat", [&] { run_cat(table, copy); }, {}});
    commands.push_back(
        {"from memory", [&] { from_memory(copy, text, text.size(), mib, 1, false); }, {}});
    interleave(commands, runs, {copy});
    medians.push_back({name, samples, {}});
    for (const command& c : commands) {
      medians.back().seconds.push_back(median(c.times));
      details.push_back(std::string(name) + " " + c.name + ":" + all_runs(c.times));
    }
    ::unlink(table.c_str());
  }
  return medians;
}

void workloads(const std::string& dir, int runs) {
  // The default's most, fixed so that other work on the machine does not change the count.
  const unsigned all_threads = std::min(4u, std::thread::hardware_concurrency());
  std::printf("%-5s %10s %9s %9s %9s %9s %8s %8s %8s %8s\n", "type", "rows", "1 thr s", "all s",
              "cat s", "memory s", "1/cat", "all/cat", "1/mem", "all/mem");
  std::vector<std::string> details;
  for (const workload_medians& m :
       against_floors(dir, runs, {{"1 thread", 1}, {"all threads", all_threads}}, details)) {
    const double one = m.seconds[0];
    const double many = m.seconds[1];
    const double cat = m.seconds[2];
    const double memory = m.seconds[3];
    std::printf("%-5s %10llu %9.3f %9.3f %9.3f %9.3f %8.2f %8.2f %8.2f %8.2f\n", m.name,
                static_cast<unsigned long long>(m.samples), one, many, cat, memory, one / cat,
                many / cat, one / memory, many / memory);
  }
  std::printf("\nall threads: %u, the default's cap; times are medians, ms per run:\n",
              all_threads);
  for (const std::string& line : details) std::printf("%s\n", line.c_str());
}

// The writer on one thread against cat and against the same bytes from memory, for a run pinned
// to one processor.
void one_processor(const std::string& dir, int runs) {
  std::printf("%-5s %10s %9s %9s %9s %8s %8s\n", "type", "rows", "writer s", "cat s", "memory s",
              "/cat", "/memory");
  std::vector<std::string> details;
  for (const workload_medians& m : against_floors(dir, runs, {{"writer", 1}}, details)) {
    const double writer = m.seconds[0];
    const double cat = m.seconds[1];
    const double memory = m.seconds[2];
    std::printf("%-5s %10llu %9.3f %9.3f %9.3f %8.2f %8.2f\n", m.name,
                static_cast<unsigned long long>(m.samples), writer, cat, memory, writer / cat,
                writer / memory);
  }
  std::printf("\ntimes are medians; ms per run:\n");
  for (const std::string& line : details) std::printf("%s\n", line.c_str());
}

void thread_counts(const std::string& dir, int runs) {
  const unsigned counts[] = {1, 2, 3, 4, 5, 6, 8, 12, 15};
  for (const auto& [name, samples] : {std::pair<const char*, std::uint64_t>{"i16", 20'000'000},
                                      std::pair<const char*, std::uint64_t>{"f64", 5'000'000}}) {
    const workload load = make_workload(name, samples);
    const std::string copy = dir + "/copy.txt";
    std::vector<command> commands;
    for (const unsigned n : counts) {
      commands.push_back(
          {std::to_string(n), [&load, &copy, n] { write_with(copy, *load.reader, n); }, {}});
    }
    interleave(commands, runs, {copy});
    std::printf("%s, threads:", name);
    for (const command& c : commands) std::printf(" %s=%.3f", c.name.c_str(), median(c.times));
    std::printf(" s\n");
  }
}

// The table of 20 M 16-bit samples, the bytes the from-memory measurements write.
std::string i16_table_text(const std::string& dir) {
  const workload load = make_workload("i16", 20'000'000);
  const std::string table = dir + "/table.txt";
  write_with(table, *load.reader, 1);
  std::string text = read_all(table);
  ::unlink(table.c_str());
  return text;
}

void write_sizes(const std::string& dir, int runs) {
  const std::string text = i16_table_text(dir);
  const std::string copy = dir + "/copy.txt";
  const std::size_t sizes[] = {64 << 10,       256 << 10, mib,     3 * mib / 2,
                               2 * mib - 4096, 2 * mib,   4 * mib, 8 * mib};
  std::vector<command> commands;
  for (const unsigned threads : {1u, 4u}) {
    for (const std::size_t size : sizes) {
      commands.push_back({std::to_string(threads) + " thr " + std::to_string(size >> 10) + " KiB",
                          [&text, &copy, size, threads] {
                            from_memory(copy, text, text.size(), size, threads, false);
                          },
                          {}});
    }
  }
  interleave(commands, runs, {copy});
  std::printf("%zu bytes from memory, aligned pieces, median s:\n", text.size());
  for (const command& c : commands) std::printf("  %-18s %.3f\n", c.name.c_str(), median(c.times));
}

void claim_space(const std::string& dir, int runs) {
  const std::string text = i16_table_text(dir);
  const std::string copy = dir + "/copy.txt";
  std::vector<command> commands;
  for (const unsigned threads : {1u, 4u}) {
    for (const bool claim : {false, true}) {
      commands.push_back({std::to_string(threads) + " thr" + (claim ? " fallocate" : ""),
                          [&text, &copy, threads, claim] {
                            from_memory(copy, text, text.size(), mib, threads, claim);
                          },
                          {}});
    }
  }
  interleave(commands, runs, {copy});
  std::printf("%zu bytes from memory in 1 MiB writes, median s:\n", text.size());
  for (const command& c : commands) std::printf("  %-18s %.3f\n", c.name.c_str(), median(c.times));
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
  }
  return -1;
}

void large(const std::string& dir, int runs) {
  const workload load = make_workload("i16", 200'000'000);
  const std::string copy = dir + "/copy.txt";
  // The floor writes a slice of real table text over and over, as many bytes as the table has.
  const std::string probe = dir + "/probe.txt";
  {
    const bytes_reader<std::int16_t> first_rows(
        std::span<const char>(load.bytes).first(2 * 5'000'000), i16_factor, i16_offset);
    write_with(probe, first_rows, 0);
  }
  const std::string text = read_all(probe);
  ::unlink(probe.c_str());
  std::uint64_t table_bytes = 0;
  long peak_kib = 0;
  std::vector<command> commands = {
      {"writer, all threads",
       [&] {
         { std::ofstream("/proc/self/clear_refs") << "5"; }
         const long before = status_kib("VmRSS:");
         write_with(copy, *load.reader, 4);
         peak_kib = std::max(peak_kib, status_kib("VmHWM:") - before);
         table_bytes = std::filesystem::file_size(copy);
       },
       {}},
      {"from memory", [&] { from_memory(copy, text, table_bytes, mib, 1, false); }, {}},
      {"from memory, space claimed first",
       [&] { from_memory(copy, text, table_bytes, mib, 1, true); },
       {}},
  };
  interleave(commands, runs, {copy});
  const double writer = median(commands[0].times);
  const double memory = median(commands[1].times);
  const double claimed = median(commands[2].times);
  std::printf(
      "%llu bytes: writer %.3f s, from memory %.3f s (%.2f), from memory with fallocate "
      "%.3f s (%.2f); writer's peak memory above the input %.1f MiB\n",
      static_cast<unsigned long long>(table_bytes), writer, memory, writer / memory, claimed,
      writer / claimed, static_cast<double>(peak_kib) / 1024);
  for (const command& c : commands)
    std::printf("  %s:%s ms\n", c.name.c_str(), all_runs(c.times).c_str());
}

// The values of another reader with a first value of 10^15, whose row is longer than the
// column layout's: the whole table then goes through the ordered writer.
class long_first_row final : public gronfel_detail::sample_reader {
 public:
  explicit long_first_row(const gronfel_detail::sample_reader& values) : values(values) {}
  std::uint64_t count() const override { return values.count(); }
  void read(std::uint64_t first, std::span<double> out) const override {
    values.read(first, out);
    if (first == 0 && !out.empty()) out[0] = 1e15;
  }

 private:
  const gronfel_detail::sample_reader& values;
};

// Rows at their offsets against rows in order, on one thread and on four.
void writers(const std::string& dir, int runs) {
  for (const auto& [name, samples] : {std::pair<const char*, std::uint64_t>{"i16", 20'000'000},
                                      std::pair<const char*, std::uint64_t>{"f64", 5'000'000}}) {
    const workload load = make_workload(name, samples);
    const long_first_row ordered(*load.reader);
    const std::string copy = dir + "/copy.txt";
    std::vector<command> commands;
    for (const unsigned threads : {1u, 4u}) {
      commands.push_back({"at offsets, " + std::to_string(threads),
                          [&load, &copy, threads] { write_with(copy, *load.reader, threads); },
                          {}});
      commands.push_back({"in order, " + std::to_string(threads),
                          [&ordered, &copy, threads] { write_with(copy, ordered, threads); },
                          {}});
    }
    interleave(commands, runs, {copy});
    std::printf("%s:", name);
    for (const command& c : commands) std::printf("  %s: %.3f s", c.name.c_str(), median(c.times));
    std::printf("\n");
  }
}

// The writer's default against every forced count up to four and against the floors, on the
// 20 M 16-bit table: cat of the finished table into a new file, its bytes from memory on one
// thread in 1 MiB writes, and on four threads in aligned 1 MiB pwrites after a space claim.
// Prints medians and fastest runs, the ratios the goals are stated in, and every run.
void goals(const std::string& dir, int runs) {
  const workload load = make_workload("i16", 20'000'000);
  const std::string table = dir + "/table.txt";
  const std::string copy = dir + "/copy.txt";
  write_with(table, *load.reader, 1);
  const std::string text = read_all(table);
  std::vector<command> commands = {{"default", [&] { write_with(copy, *load.reader, 0); }, {}}};
  for (const unsigned threads : {1u, 2u, 3u, 4u}) {
    commands.push_back({std::to_string(threads) + " thr",
                        [&load, &copy, threads] { write_with(copy, *load.reader, threads); },
                        {}});
  }
  commands.push_back({"cat", [&] { run_cat(table, copy); }, {}});
  commands.push_back(
      {"write 1 thr", [&] { from_memory(copy, text, text.size(), mib, 1, false); }, {}});
  commands.push_back(
      {"pwrite 4 thr", [&] { from_memory(copy, text, text.size(), mib, 4, true); }, {}});
  interleave(commands, runs, {copy});
  ::unlink(table.c_str());
  // Medians, and the fastest run of each, which a shared machine's other work slows least.
  for (const bool fastest : {false, true}) {
    std::vector<double> figures;
    for (const command& c : commands) {
      figures.push_back(fastest ? *std::min_element(c.times.begin(), c.times.end())
                                : median(c.times));
    }
    const double best = *std::min_element(figures.begin() + 1, figures.begin() + 5);
    std::printf("  %s:", fastest ? "fastest" : "medians");
    for (std::size_t i = 0; i < commands.size(); ++i)
      std::printf(" %s %.3f", commands[i].name.c_str(), figures[i]);
    std::printf(
        " s\n    default/best forced %.2f (goal <= 1.10)  default/cat %.2f (<= 0.5)  "
        "default/pwrite4 %.2f (<= 1.05; tmpfs: at the floor)  1 thr/cat %.2f\n",
        figures[0] / best, figures[0] / figures[5], figures[0] / figures[7],
        figures[1] / figures[5]);
  }
  std::printf("  processor seconds:");
  for (const command& c : commands) std::printf(" %s %.3f", c.name.c_str(), median(c.cpu_times));
  std::printf("\n");
  for (const command& c : commands)
    std::printf("  %s:%s ms\n", c.name.c_str(), all_runs(c.times).c_str());
}

// The writer's default and four forced threads on 16-bit tables of 1 M to 200 M rows (50 MB to
// 10 GB) against four threads writing the same number of bytes from memory in aligned 1 MiB
// pwrites after a space claim: past the kernel's dirty limit every writer waits for the disk.
// Prints the medians, then every run in milliseconds.
void growth(const std::string& dir, int runs) {
  const std::uint64_t counts[] = {1'000'000,  2'000'000,  5'000'000,   10'000'000,
                                  20'000'000, 50'000'000, 100'000'000, 200'000'000};
  const workload load = make_workload("i16", counts[std::size(counts) - 1]);
  const std::string copy = dir + "/copy.txt";
  const std::string probe = dir + "/probe.txt";
  {
    const bytes_reader<std::int16_t> first_rows(
        std::span<const char>(load.bytes).first(2 * 5'000'000), i16_factor, i16_offset);
    write_with(probe, first_rows, 1);
  }
  const std::string text = read_all(probe);
  ::unlink(probe.c_str());
  std::printf("%11s %12s %9s %9s %9s %8s %8s %9s\n", "rows", "bytes", "default s", "4 thr s",
              "pwrite4 s", "ratio", "ratio 4", "GB/s");
  std::vector<std::string> details;
  for (const std::uint64_t rows : counts) {
    const bytes_reader<std::int16_t> values(std::span<const char>(load.bytes).first(2 * rows),
                                            i16_factor, i16_offset);
    std::uint64_t table_bytes = 0;
    std::vector<command> commands = {
        {"default",
         [&] {
           write_with(copy, values, 0);
           table_bytes = std::filesystem::file_size(copy);
         },
         {}},
        {"4 thr", [&] { write_with(copy, values, 4); }, {}},
        {"pwrite 4 thr", [&] { from_memory(copy, text, table_bytes, mib, 4, true); }, {}},
    };
    interleave(commands, runs, {copy});
    const double writer = median(commands[0].times);
    const double forced = median(commands[1].times);
    const double floor = median(commands[2].times);
    std::printf("%11llu %12llu %9.3f %9.3f %9.3f %8.2f %8.2f %9.2f\n",
                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(table_bytes),
                writer, forced, floor, writer / floor, forced / floor,
                static_cast<double>(table_bytes) / writer / 1e9);
    for (const command& c : commands) {
      details.push_back(std::to_string(rows) + " " + c.name + ":" + all_runs(c.times) + " ms");
    }
  }
  for (const std::string& line : details) std::printf("  %s\n", line.c_str());
}

// One table into a file of its own, removed again: the unit of work of a batch.
void once(const std::string& dir, const std::string& type, std::uint64_t samples,
          unsigned threads) {
  const workload load = make_workload(type, samples);
  const std::string path = dir + "/once-" + std::to_string(::getpid()) + ".txt";
  write_with(path, *load.reader, threads);
  ::unlink(path.c_str());
}

// The floor of a finished table: its bytes read into memory, then timed as they are written to
// a new file in 1 MiB writes; prints the nanoseconds of the write.
void copy_from_memory(const std::string& dir, const std::string& table) {
  const std::string text = read_all(table);
  const std::string copy = dir + "/from-memory-" + std::to_string(::getpid()) + ".txt";
  const double seconds = seconds_of([&] { from_memory(copy, text, text.size(), mib, 1, false); });
  ::unlink(copy.c_str());
  std::printf("%.0f\n", seconds * 1e9);
}

gronfel_detail::nine_row_kernel kernel_named_unchecked(const std::string& name) {
  using gronfel_detail::nine_row_kernel;
  const std::pair<const char*, nine_row_kernel> kernels[] = {
      {"fastest", nine_row_kernel::fastest},
      {"avx2", nine_row_kernel::two_rows_avx2},
      {"sse2", nine_row_kernel::one_row_sse2},
      {"general", nine_row_kernel::none}};
  for (const auto& [known, kernel] : kernels) {
    if (name == known) return kernel;
  }
  throw std::runtime_error("unknown kernel " + name + " (fastest avx2 sse2 general)");
}

gronfel_detail::nine_row_kernel kernel_named(const std::string& name) {
  const gronfel_detail::nine_row_kernel kernel = kernel_named_unchecked(name);
  if (!gronfel_detail::has_nine_row_kernel(kernel)) {
    throw std::runtime_error("this processor has no " + name + " kernel");
  }
  return kernel;
}

// The formatter alone, in a function of its own so that callgrind can count its instructions:
// run under --toggle-collect='*counted_format*'.
[[gnu::noinline]] std::size_t counted_format(const gronfel_detail::row_format& format,
                                             std::span<const double> values, std::uint64_t first,
                                             char*& out, const char* limit) {
  const std::size_t done = format.format(values, first, out, limit);
  // Keeps the call from becoming a jump, which would end the count early.
  __asm__ volatile("" ::: "memory");
  return done;
}

// Every row of a workload formatted into memory, a chunk at a time as the writer reads them;
// returns the seconds it took, decoding included.
double format_all_rows(const workload& load, gronfel_detail::nine_row_kernel kernel) {
  const gronfel_detail::row_format format(9, 25, time_step, time_origin, kernel);
  constexpr std::size_t chunk_rows = std::size_t{1} << 14;
  std::vector<double> values(chunk_rows);
  std::vector<char> text(chunk_rows * format.usual_row_length() + format.row_room());
  const std::uint64_t rows = load.reader->count();
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t first = 0; first < rows; first += chunk_rows) {
    const std::span<double> part(values.data(), std::min<std::uint64_t>(chunk_rows, rows - first));
    load.reader->read(first, part);
    for (std::size_t done = 0; done < part.size();) {
      char* end = text.data();
      done +=
          counted_format(format, part.subspan(done), first + done, end, text.data() + text.size());
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void format_rows(const std::string& type, std::uint64_t samples,
                 gronfel_detail::nine_row_kernel kernel) {
  const workload load = make_workload(type, samples);
  const double seconds = format_all_rows(load, kernel);
  std::printf("%s: %llu rows, %.2f ns a row\n", type.c_str(),
              static_cast<unsigned long long>(samples),
              seconds * 1e9 / static_cast<double>(std::max<std::uint64_t>(samples, 1)));
}

// Each kernel this processor has, formatting the workloads into memory in turn, `runs` rounds;
// prints the median nanoseconds a row.
void kernel_times(int runs) {
  const char* names[] = {"avx2", "sse2", "general"};
  std::printf("%-5s %10s", "type", "rows");
  for (const char* name : names) std::printf(" %9s", name);
  std::printf("   (ns a row, formatting into memory, decoding included)\n");
  const std::pair<const char*, std::uint64_t> sizes[] = {
      {"i16", 20'000'000}, {"f32", 10'000'000}, {"f64", 5'000'000}};
  for (const auto& [type, samples] : sizes) {
    const workload load = make_workload(type, samples);
    std::vector<std::vector<double>> times(std::size(names));
    for (int round = 0; round < runs; ++round) {
      for (std::size_t k = 0; k < std::size(names); ++k) {
        if (!gronfel_detail::has_nine_row_kernel(kernel_named_unchecked(names[k]))) continue;
        times[k].push_back(format_all_rows(load, kernel_named_unchecked(names[k])));
      }
    }
    std::printf("%-5s %10llu", type, static_cast<unsigned long long>(samples));
    for (const std::vector<double>& t : times) {
      if (t.empty()) {
        std::printf(" %9s", "-");
      } else {
        std::printf(" %9.2f", median(t) * 1e9 / static_cast<double>(samples));
      }
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: table_bench DIR "
                 "[workloads|one-processor|kernels|threads|write-sizes|fallocate|writers|large|"
                 "goals|growth] [RUNS]\n"
                 "       table_bench DIR once TYPE SAMPLES THREADS\n"
                 "       table_bench DIR copy TABLE\n"
                 "       table_bench DIR rows TYPE SAMPLES [fastest|avx2|sse2|general]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string mode = argc > 2 ? argv[2] : "workloads";
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  try {
    if (mode == "workloads") {
      workloads(dir, runs);
    } else if (mode == "kernels") {
      kernel_times(runs);
    } else if (mode == "one-processor") {
      one_processor(dir, runs);
    } else if (mode == "threads") {
      thread_counts(dir, runs);
    } else if (mode == "write-sizes") {
      write_sizes(dir, runs);
    } else if (mode == "fallocate") {
      claim_space(dir, runs);
    } else if (mode == "writers") {
      writers(dir, runs);
    } else if (mode == "growth") {
      growth(dir, runs);
    } else if (mode == "goals") {
      goals(dir, runs);
    } else if (mode == "large") {
      large(dir, runs);
    } else if (mode == "rows" && (argc == 5 || argc == 6)) {
      format_rows(argv[3], std::strtoull(argv[4], nullptr, 10),
                  kernel_named(argc == 6 ? argv[5] : "fastest"));
    } else if (mode == "copy" && argc == 4) {
      copy_from_memory(dir, argv[3]);
    } else if (mode == "once" && argc == 6) {
      once(dir, argv[3], std::strtoull(argv[4], nullptr, 10),
           static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)));
    } else {
      std::fprintf(stderr, "table_bench: unknown mode %s\n", mode.c_str());
      return 2;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "table_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
