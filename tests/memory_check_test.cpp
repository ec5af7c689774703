// The reader's memory checks at each stage, against a made-up machine of a few MiB. Every check
// adds an 8 MiB margin and 1/32 of what it adds to the part its stage adds and to what the
// process holds, which the made-up tree gives only where a case says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "memory_folder.hpp"
#include "reader_of.hpp"
#include "system/memory_limit.hpp"
#include "wait_limit.hpp"

namespace {

constexpr std::uint64_t mib = 1 << 20;

// Points the reader's checks at a machine of `physical` bytes with no other figures, for one test.
class made_up_machine {
 public:
  // A process that holds `resident` bytes already, as /proc/self/statm gives them in pages.
  explicit made_up_machine(std::uint64_t physical, std::uint64_t resident = 0) {
    gronfel_detail::memory_sources& sources = gronfel_detail::checked_memory_sources();
    if (resident != 0) {
      std::filesystem::create_directories(dir.path() / "proc" / "self");
      const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
      fixture::write_file(dir.file("proc/self/statm"),
                          "100000 " + std::to_string(resident / page) + " 0 0 0 0 0\n");
    }
    sources.proc = dir.file("proc");
    sources.cgroup = dir.file("cgroup");
    sources.physical = physical;
  }
  ~made_up_machine() { gronfel_detail::checked_memory_sources() = {}; }
  made_up_machine(const made_up_machine&) = delete;
  made_up_machine& operator=(const made_up_machine&) = delete;

 private:
  fixture::temp_dir dir;
};

enum class stage { open, scan, split, convert, write, done };

// The stage at which the run stops, and its diagnostic; the reader goes no further.
std::pair<stage, std::string> stopping_stage(const std::function<gronfel()>& open) {
  stage reached = stage::open;
  const fixture::temp_dir dir;
  try {
    gronfel reader = open();
    reached = stage::scan;
    reader.find_markers();
    reached = stage::split;
    reader.split_segments();
    reached = stage::convert;
    std::ostringstream type_code;
    reader.convert_data(type_code);
    reached = stage::write;
    reader.write_data(dir.file("out.txt"), 9, 25);
  } catch (const gronfel_error& error) {
    return {reached, error.what()};
  }
  return {stage::done, "(no failure)"};
}

std::string i16_recording(std::size_t samples) {
  fixture::description desc = fixture::typical(4);
  desc.samples = fixture::generate_samples(4, samples, fixture::signal::ramp);
  return fixture::build(desc);
}

std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string out_of_memory(std::uint64_t needed_mib, std::uint64_t limit_mib) {
  return "out of memory: the input needs about " + std::to_string(needed_mib) +
         " MiB, the limit is " + std::to_string(limit_mib) + " MiB (physical memory)";
}

TEST(memory_check, stops_the_stage_that_would_pass_the_limit) {
  struct case_type {
    const char* name;
    std::string file;
    bool in_memory;
    std::uint64_t physical;
    stage expected;
    std::uint64_t needed_mib;  // 0: the run completes, or fails for another reason than memory
    std::uint64_t resident = 0;
  };
  // A key with no ';' after it: its block runs to the end of the file, 6 MiB.
  const std::string unclosed_block = "|CN," + std::string(6 * mib, 'x');
  // 300 000 commas: 16 bytes an element is 4.6 MiB, 8 would pass.
  const std::string commas = "|CG" + std::string(300'000, ',') + ";";
  // A type code of 2.5 MiB of digits, copied to be read as a number.
  fixture::description long_code = fixture::typical(4);
  fixture::set_element(long_code, "|CP", 4, std::string(5 * mib / 2, '4'));
  const std::string long_code_file = fixture::build(long_code);
  const std::vector<case_type> cases = {
      {"a file's block as large as the file", unclosed_block, false, 12 * mib, stage::scan, 14},
      {"the caller's bytes hold the same block", unclosed_block, true, 12 * mib, stage::convert, 0},
      {"a block of commas", commas, true, 12 * mib, stage::split, 12},
      {"a block of commas in a file", commas, false, 12 * mib, stage::split, 12},
      // 3.97 MiB of values and the margin's 8 MiB fit in 12 MiB; its 1/32 of them does not.
      {"values of 520 000 samples", i16_recording(520'000), false, 12 * mib, stage::convert, 12},
      {"a number element of 2.5 MiB", long_code_file, true, 10 * mib, stage::convert, 10},
      {"the scan's chunk of a file", i16_recording(5), false, 9 * mib, stage::scan, 9},
      {"the table writer's buffers", i16_recording(5), true, 9 * mib, stage::write, 9},
      {"a small recording", i16_recording(5), false, 10 * mib, stage::done, 0},
      {"what the process holds already counts", i16_recording(5), true, 10 * mib, stage::scan, 10,
       2 * mib},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const made_up_machine machine(c.physical, c.resident);
    const auto [reached, what] = stopping_stage([&] {
      return c.in_memory ? gronfel("input.dat", bytes_of(c.file)) : stage_test::reader_of(c.file);
    });
    EXPECT_EQ(reached, c.expected) << what;
    const bool memory_failure = what.find("out of memory") != std::string::npos;
    EXPECT_EQ(memory_failure, c.needed_mib != 0) << what;
    if (c.needed_mib != 0) {
      EXPECT_TRUE(what.ends_with(out_of_memory(c.needed_mib, c.physical / mib))) << what;
    }
  }
}

// The copying accessor reads the data block of a file, which the reader does not hold.
TEST(memory_check, stops_a_copy_of_the_data_block_that_would_pass_the_limit) {
  const std::string file = i16_recording(mib);
  gronfel reader = stage_test::reader_of(file);
  reader.find_markers();
  const made_up_machine machine(9 * mib);
  EXPECT_TRUE(test_support::fails_after_input([&] { reader.get_segment_bytes("datas marker"); },
                                              out_of_memory(10, 9)));
  EXPECT_LE(reader.segment("datas marker").size(), 1024u);
}

TEST(memory_check, stops_a_stream_that_outgrows_the_limit_while_it_is_read) {
  std::signal(SIGPIPE, SIG_IGN);
  const fixture::temp_dir dir;
  const std::string fifo = dir.file("input.dat");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that never opened the FIFO would leave the writer waiting in open() forever.
  const test_support::wait_limit limit(std::chrono::seconds(60), "the reader to take the FIFO");
  // A stream has no size to check up front: its buffer doubles as the bytes come.
  std::thread writer([&] {
    const int descriptor = ::open(fifo.c_str(), O_WRONLY);
    if (descriptor < 0) return;
    const std::string chunk(1 << 16, ',');
    for (int i = 0; i < 64 && ::write(descriptor, chunk.data(), chunk.size()) > 0; ++i) {
    }
    ::close(descriptor);
  });
  const made_up_machine machine(12 * mib);
  const auto [reached, what] = stopping_stage([&] { return gronfel(fifo); });
  writer.join();
  EXPECT_EQ(reached, stage::open);
  // Growing from 2 to 4 MiB holds both buffers, 6 MiB.
  EXPECT_EQ(what, fifo + ": " + out_of_memory(14, 12));
}

// The whole run on the made-up machine, the table written to `output`; the failure, or "".
std::string table_failure(const std::string& file, const std::string& output) {
  try {
    gronfel reader = stage_test::reader_of(file);
    reader.find_markers();
    reader.split_segments();
    reader.read_channel();
    reader.write_data(output, 9, 25);
  } catch (const gronfel_error& error) {
    return error.what();
  }
  return "";
}

std::string f64_recording(std::size_t samples, double value) {
  fixture::description desc = fixture::typical(8);
  desc.samples = fixture::le_bytes(std::vector<double>(samples, value));
  return fixture::build(desc);
}

// A table on tmpfs is memory the run holds, beside the file it replaces until the rename: on a
// machine of 24 MiB, the writer's 1.3 MiB and the margin of 8 MiB and 1/32 leave room for some
// 14 MiB of table and old file. What does not fit ends before the first write, or, for a table
// that outgrows its estimate, when it does; the old file stays as it was. On disk the table
// counts for nothing.
TEST(memory_check, counts_a_table_in_memory_with_the_file_it_replaces) {
  const memory_folder::folder memory;
  if (memory.empty()) GTEST_SKIP() << "no tmpfs at /dev/shm";
  const fixture::temp_dir dir;
  const bool disk_folder = !memory_folder::in_memory(dir.path());
  struct case_type {
    const char* name;
    std::string file;
    bool in_memory;
    std::uint64_t old_bytes;
    bool fits;
  };
  const std::vector<case_type> cases = {
      {"a 10 MB table", i16_recording(200'000), true, 16, true},
      {"a 31 MB table", i16_recording(600'000), true, 16, false},
      {"a 10 MB table replacing one of 10 MB", i16_recording(200'000), true, 10'000'000, false},
      // Rows of 138 bytes where 51 were expected: 21 MB where 8 MB fit.
      {"a table that outgrows its estimate", f64_recording(150'000, 1e100), true, 16, false},
      {"a 31 MB table on disk", i16_recording(600'000), false, 16, true},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.in_memory && !disk_folder) continue;
    const std::string output = c.in_memory ? memory.file("out.txt") : dir.file("out.txt");
    const std::string old_file(c.old_bytes, 'o');
    fixture::write_file(output, old_file);
    std::string failure;
    {
      const made_up_machine machine(24 * mib);
      failure = table_failure(c.file, output);
    }
    if (c.fits) {
      EXPECT_EQ(failure, "");
      ASSERT_EQ(table_failure(c.file, dir.file("reference.txt")), "");
      EXPECT_TRUE(fixture::read_file(output) == fixture::read_file(dir.file("reference.txt")));
    } else {
      EXPECT_NE(failure.find(": out of memory: the input needs about "), std::string::npos)
          << failure;
      EXPECT_TRUE(failure.ends_with(", the limit is 24 MiB (physical memory)")) << failure;
      EXPECT_TRUE(fixture::read_file(output) == old_file);
    }
  }
}

}  // namespace
