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

struct timespec modification_time(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mtim;
}

void set_modification_time(const std::string& path, const struct timespec& time) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Removes the file's name, then changes it through a descriptor opened before and sets its
// modification time to the one it had, as change() leaves it.
void change_without_name(const std::string& path, int flags,
                         const std::function<void(int, struct timespec&)>& change) {
  struct timespec modified = modification_time(path);
  const int descriptor = ::open(path.c_str(), flags);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  change(descriptor, modified);
  const struct timespec times[2] = {{0, UTIME_OMIT}, modified};
  EXPECT_EQ(::futimens(descriptor, times), 0);
  ::close(descriptor);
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

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Writes two bytes in place and gives the file back its access and modification times, as
// os.utime, cp -p and rsync -t do: size, times and inode as they were, only the change time
// tells. The times are set again until the change time has moved past a coarse clock's tick.
void rewrite_keeping_times(const std::string& path) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const int descriptor = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(::pwrite(descriptor, "\x7f\x7f", 2, 2000), 2);
  ::close(descriptor);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  struct stat after {};
  for (int attempt = 0; attempt < 2000; ++attempt) {
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    if (!same_time(after.st_ctim, before.st_ctim)) break;
    ::usleep(1000);
  }
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_TRUE(same_time(after.st_mtim, before.st_mtim));
  ASSERT_FALSE(same_time(after.st_ctim, before.st_ctim)) << "the change time stood still for 2 s";
}

TEST(changing_input, ends_in_a_diagnostic_with_the_output_untouched) {
  struct case_type {
    const char* name;
    std::function<void(const std::string& input, const std::string& directory)> change;
    bool name_removed = false;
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
      {"rewritten in place with as many bytes and its times set back",
       [](const std::string& input, const std::string&) { rewrite_keeping_times(input); }},
      // Once the name is gone the change time moves anyway: the size and the modification time
      // alone tell, the clock perhaps still in the same second.
      {"its name removed, then rewritten in place within the same second",
       [](const std::string& input, const std::string&) {
         change_without_name(input, O_WRONLY, [](int descriptor, struct timespec& modified) {
           ASSERT_EQ(::pwrite(descriptor, "\x7f\x7f", 2, 2000), 2);
           modified.tv_nsec ^= 1;
         });
       },
       true},
      {"its name removed, then extended with its modification time kept",
       [](const std::string& input, const std::string&) {
         change_without_name(input, O_WRONLY | O_APPEND, [](int descriptor, struct timespec&) {
           ASSERT_EQ(::write(descriptor, "\0\0", 2), 2);
         });
       },
       true},
      {"replaced under its name",
       [](const std::string& input, const std::string& directory) {
         const std::string other = directory + "/other.dat";
         fs::copy_file(input, other);
         ASSERT_EQ(::rename(other.c_str(), input.c_str()), 0);
       }},
  };
  SKIP_WITHOUT_LINUX_CALLS("the stop at the claim of space");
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
    const std::set<std::string> left = c.name_removed ? std::set<std::string>{"out.txt"}
                                                      : std::set<std::string>{"in.dat", "out.txt"};
    EXPECT_EQ(test_support::entries(dir.path()), left);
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

TEST(changing_input, deleted_while_read_still_converts_whole) {
  SKIP_WITHOUT_LINUX_CALLS("the stop at the claim of space");
  const fixture::temp_dir dir;
  const std::string input = dir.file("in.dat");
  fixture::write_generated(input, 4, 100'000);
  const std::string reference = dir.file("reference.txt");
  ASSERT_EQ(run_binary::run_converter({input, reference}).status, 0);
  const std::string output = dir.file("out.txt");

  run_binary::process child(
      run_binary::converter_command({input, output}),
      {.environment = {"OUTPUT_SHIM_STOP_AT=reserve"}, .preload = OUTPUT_SHIM});
  ASSERT_TRUE(child.wait_until_stopped());
  ASSERT_EQ(::unlink(input.c_str()), 0);
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  const run_binary::outcome result = child.wait();

  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(fixture::read_file(output), fixture::read_file(reference));
}
