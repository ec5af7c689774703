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
#include <string>
#include <vector>

#include "fixture.hpp"
#include "run_binary.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

const std::string old_content = "table of an earlier run\n";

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
    EXPECT_EQ(test_support::entries(dir.path()), (std::set<std::string>{"in.dat", "out.txt"}));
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
