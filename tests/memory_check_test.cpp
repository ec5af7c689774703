// The reader's memory checks at each stage, against a made-up machine of a few MiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "gronfel.hpp"
#include "memory_limit.hpp"
#include "reader_of.hpp"
#include "wait_limit.hpp"

namespace {

// Points the reader's checks at a machine of `physical` bytes with no other figures, for one test.
class made_up_machine {
 public:
  explicit made_up_machine(std::uint64_t physical) {
    gronfel_detail::memory_sources& sources = gronfel_detail::checked_memory_sources();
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

enum class stage { load, split, convert };

// The stage at which the run stops, and its diagnostic; the reader goes no further.
std::pair<stage, std::string> stopping_stage(const std::function<gronfel()>& load) {
  stage reached = stage::load;
  try {
    gronfel reader = load();
    reader.find_markers();
    reached = stage::split;
    reader.split_segments();
    reached = stage::convert;
    std::ostringstream type_code;
    reader.convert_data(type_code);
  } catch (const gronfel_error& error) {
    return {reached, error.what()};
  }
  return {reached, "(no failure)"};
}

std::string commas_block(std::size_t commas) { return "|CG" + std::string(commas, ',') + ";"; }

std::string i16_recording(std::size_t samples) {
  fixture::description desc = fixture::typical(4);
  desc.samples = fixture::generate_samples(4, samples, fixture::signal::ramp);
  return fixture::build(desc);
}

TEST(memory_check, stops_the_stage_that_would_pass_the_limit) {
  struct case_type {
    const char* name;
    std::string file;
    std::uint64_t physical;
    stage expected;
  };
  // About 3 bytes a file byte when loading, 66 bytes a comma when splitting, 16 a sample when
  // decoding: each file passes the stages before the one it is meant to stop.
  const std::vector<case_type> cases = {
      {"file larger than the machine", i16_recording(1000), 4 << 10, stage::load},
      {"a block of commas", commas_block(200'000), 4 << 20, stage::split},
      {"many samples", i16_recording(200'000), 3 << 20, stage::convert},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const made_up_machine machine(c.physical);
    const auto [reached, what] = stopping_stage([&] { return stage_test::reader_of(c.file); });
    EXPECT_EQ(reached, c.expected);
    const std::string limit =
        "the limit is " + std::to_string(c.physical >> 20) + " MiB (physical memory)";
    EXPECT_NE(test_support::after_input(what).find("out of memory: the input needs about "),
              std::string::npos)
        << what;
    EXPECT_TRUE(what.ends_with(limit)) << what;
  }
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
  const made_up_machine machine(1 << 20);
  const auto [reached, what] = stopping_stage([&] { return gronfel(fifo); });
  writer.join();
  EXPECT_EQ(reached, stage::load);
  EXPECT_EQ(what, fifo +
                      ": out of memory: the input needs about 1 MiB, the limit is 1 MiB "
                      "(physical memory)");
}

}  // namespace
