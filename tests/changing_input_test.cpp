// An input that changes while it is converted: the run ends in a diagnostic that names it, with
// the old output untouched and no temporary file left, never by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "run_binary.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

const std::string old_content = "table of an earlier run\n";

std::set<std::string> entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

struct timespec modification_time(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mtim;
}

void set_modification_time(const std::string& path, const struct timespec& time) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Gives the file a modification time one second after the one it has, as a rewrite in the same
// clock tick would not.
void advance_modification_time(const std::string& path) {
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  struct timespec times[2] = {status.st_atim, status.st_mtim};
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(changing_input, ends_in_a_diagnostic_with_the_output_untouched) {
  struct case_type {
    const char* name;
    std::function<void(const std::string& input, const std::string& directory)> change;
  };
  const std::vector<case_type> cases = {
      {"cut short", [](const std::string& input,
                       const std::string&) { ASSERT_EQ(::truncate(input.c_str(), 4096), 0); }},
      {"cut to nothing", [](const std::string& input,
                            const std::string&) { ASSERT_EQ(::truncate(input.c_str(), 0), 0); }},
      {"extended",
       [](const std::string& input, const std::string&) {
         const int descriptor = ::open(input.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(descriptor, 0);
         ASSERT_EQ(::write(descriptor, "\0\0", 2), 2);
         ::close(descriptor);
       }},
      {"rewritten in place with as many bytes",
       [](const std::string& input, const std::string&) {
         const int descriptor = ::open(input.c_str(), O_WRONLY);
         ASSERT_GE(descriptor, 0);
         ASSERT_EQ(::pwrite(descriptor, "\x7f\x7f", 2, 2000), 2);
         ::close(descriptor);
         advance_modification_time(input);
       }},
      // The clock may tick less than a second between two writes.
      {"rewritten in place within the same second",
       [](const std::string& input, const std::string&) {
         const struct timespec before = modification_time(input);
         const int descriptor = ::open(input.c_str(), O_WRONLY);
         ASSERT_GE(descriptor, 0);
         ASSERT_EQ(::pwrite(descriptor, "\x7f\x7f", 2, 2000), 2);
         ::close(descriptor);
         set_modification_time(input, {before.tv_sec, before.tv_nsec ^ 1});
       }},
      // Only the size tells of bytes added in the same clock tick.
      {"extended with its modification time kept",
       [](const std::string& input, const std::string&) {
         const struct timespec before = modification_time(input);
         const int descriptor = ::open(input.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(descriptor, 0);
         ASSERT_EQ(::write(descriptor, "\0\0", 2), 2);
         ::close(descriptor);
         set_modification_time(input, before);
       }},
      {"replaced under its name",
       [](const std::string& input, const std::string& directory) {
         const std::string other = directory + "/other.dat";
         fs::copy_file(input, other);
         ASSERT_EQ(::rename(other.c_str(), input.c_str()), 0);
       }},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::temp_dir dir;
    const std::string input = dir.file("in.dat");
    const std::string output = dir.file("out.txt");
    fixture::write_generated(input, 4, 100'000);
    fixture::write_file(output, old_content);

    // Stopped once the table's file is there and the samples are about to be read.
    run_binary::process child(
        run_binary::converter_command({input, output}),
        {.environment = {"OUTPUT_SHIM_STOP_AT=reserve"}, .preload = OUTPUT_SHIM});
    ASSERT_TRUE(child.wait_until_stopped());
    c.change(input, dir.path().string());
    ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
    const run_binary::outcome result = child.wait();

    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "gronfel: " + input + ": the input changed while it was read\n");
    EXPECT_EQ(fixture::read_file(output), old_content);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"in.dat", "out.txt"}));
  }
}

// Rewrites two sample bytes in place, the size kept, the modification time a nanosecond apart.
void rewrite_in_place(const std::string& input, off_t at) {
  const struct timespec before = modification_time(input);
  const int descriptor = ::open(input.c_str(), O_WRONLY);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(::pwrite(descriptor, "\x7f\x7f", 2, at), 2);
  ::close(descriptor);
  set_modification_time(input, {before.tv_sec, before.tv_nsec ^ 1});
}

// The library's readers of values see a change as the table writer does, and give no values.
TEST(changing_input, the_values_of_a_changed_input_are_refused) {
  struct case_type {
    const char* name;
    std::function<void(gronfel&)> read;
  };
  const std::vector<case_type> cases = {
      {"convert_data",
       [](gronfel& reader) {
         std::ostringstream type_code;
         reader.convert_data(type_code);
       }},
      {"read_values",
       [](gronfel& reader) {
         reader.read_channel();
         std::vector<double> values(reader.sample_count());
         reader.read_values(0, values, 2);
       }},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::temp_dir dir;
    const std::string input = dir.file("input.dat");
    fixture::write_generated(input, 4, 200'000);
    gronfel reader(input);
    reader.find_markers();
    reader.split_segments();
    rewrite_in_place(input, 2000);

    EXPECT_TRUE(test_support::fails_after_input([&] { c.read(reader); },
                                                "the input changed while it was read"));
    EXPECT_TRUE(reader.sample_values().empty());
  }
}

}  // namespace
