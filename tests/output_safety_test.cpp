// The output path after failed, successful, signalled and killed runs: content, mode, links,
// temporaries; on both of the output's paths, and for outputs written in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "output/output_file.hpp"
#include "private_dev.hpp"
#include "rerun_in_child.hpp"
#include "run_binary.hpp"
#include "test_support.hpp"
#include "unprivileged.hpp"
#include "wait_limit.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::temporaries;
using test_support::typical_file;
using test_support::typical_table;

const std::string old_content = "an older table\n";

mode_t mode_of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

void write_with_mode(const std::string& path, const std::string& bytes, mode_t mode) {
  fixture::write_file(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The test's directory with the typical recording as in.dat and, given a mode, an older table.txt.
class prepared_dir : public fixture::temp_dir {
 public:
  explicit prepared_dir(std::optional<mode_t> old_mode = std::nullopt) {
    fixture::write_file(input, typical_file());
    if (old_mode) write_with_mode(output, old_content, *old_mode);
  }

  const std::string input = file("in.dat");
  const std::string output = file("table.txt");
};

// Sets the process's file creation mask for one test; children inherit it.
class umask_scope {
 public:
  explicit umask_scope(mode_t mask) : previous(::umask(mask)) {}
  ~umask_scope() { ::umask(previous); }
  umask_scope(const umask_scope&) = delete;
  umask_scope& operator=(const umask_scope&) = delete;

 private:
  mode_t previous;
};

// A failed run: its one diagnostic, status 1, and the old output as it was, with nothing beside it.
void expect_failed_and_untouched(const run_binary::outcome& result, const std::string& diagnostic,
                                 const std::string& output, mode_t mode,
                                 const fs::path& directory) {
  EXPECT_EQ(result.err, "gronfel: " + diagnostic + "\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(fixture::read_file(output), old_content);
  EXPECT_EQ(mode_of(output), mode);
  EXPECT_EQ(temporaries(directory), std::vector<std::string>{});
}

// The same for an output that may not have existed: then there is still none.
void expect_failed_and_as_before(const run_binary::outcome& result, const std::string& diagnostic,
                                 const std::string& output, bool existed,
                                 const fs::path& directory) {
  if (existed) {
    expect_failed_and_untouched(result, diagnostic, output, 0604, directory);
    return;
  }
  EXPECT_EQ(result.err, "gronfel: " + diagnostic + "\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(temporaries(directory), std::vector<std::string>{});
}

// Runs the converter on one of the output's two paths: the unnamed file, or the hidden temporary
// file that takes its place where the file system cannot give one (forced by the preloaded shim).
enum class write_path { unnamed, fallback };

void PrintTo(write_path path, std::ostream* out) {
  *out << (path == write_path::unnamed ? "unnamed" : "fallback");
}

// Whether the file system of the test's directories gives unnamed files.
bool unnamed_files_supported() {
  const fixture::temp_dir dir;
  const run_binary::file_descriptor probe(::open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600));
  return probe.get() >= 0;
}

class on_both_paths : public testing::TestWithParam<write_path> {
 protected:
  void SetUp() override {
    if (!fallback() && !unnamed_files_supported()) {
      GTEST_SKIP() << "the test directory's file system gives no unnamed files";
    }
  }

  bool fallback() const { return GetParam() == write_path::fallback; }

  run_binary::options on_path(run_binary::options settings = {}) const {
    settings.preload = OUTPUT_SHIM;
    if (fallback()) settings.environment.emplace_back("OUTPUT_SHIM_REFUSE_UNNAMED=1");
    return settings;
  }

  run_binary::outcome run(std::vector<std::string> arguments,
                          const run_binary::options& settings = {}) const {
    return run_binary::run_converter(std::move(arguments), on_path(settings));
  }
};

class output_after_failure : public on_both_paths {};
class output_after_success : public on_both_paths {};
class output_after_signal : public on_both_paths {};

const auto both_paths = testing::Values(write_path::unnamed, write_path::fallback);
INSTANTIATE_TEST_SUITE_P(both_paths, output_after_failure, both_paths,
                         testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(both_paths, output_after_success, both_paths,
                         testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(both_paths, output_after_signal, both_paths,
                         testing::PrintToStringParamName());

// Replaces "OUT" in a diagnostic by the output path.
std::string with_output(std::string diagnostic, const std::string& output) {
  if (const auto at = diagnostic.find("OUT"); at != std::string::npos) {
    diagnostic.replace(at, 3, output);
  }
  return diagnostic;
}

// The unprivileged user that root runs programs as.
const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
constexpr uid_t nobody = 65534;

// Runs a tool of the system; its exit status, or -1 where it cannot be run.
int run_tool(std::vector<std::string> command) {
  if (!fs::exists(command.front())) return -1;
  return run_binary::process(command).wait().status;
}

// The value of an extended attribute of the file, none where it has none.
std::optional<std::string> attribute_of(const std::string& path, const char* name) {
  char value[4096];
  const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(size));
}

struct ownership {
  uid_t owner;
  gid_t group;
  bool operator==(const ownership&) const = default;
};

ownership ownership_of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {status.st_uid, status.st_gid};
}

// The converter's command line run as that user.
std::vector<std::string> as_nobody_converter(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = as_nobody;
  command.push_back(GRONFEL_BINARY);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// Whether that user can run the converter with the shim on files in the directory.
bool nobody_reaches(const fs::path& directory) {
  if (!fs::exists(as_nobody.front())) return false;
  for (std::vector<std::string> check :
       {std::vector<std::string>{"/usr/bin/test", "-x", GRONFEL_BINARY},
        std::vector<std::string>{"/usr/bin/test", "-r", OUTPUT_SHIM},
        std::vector<std::string>{"/usr/bin/test", "-w", directory.string()}}) {
    check.insert(check.begin(), as_nobody.begin(), as_nobody.end());
    if (run_binary::process(check).wait().status != 0) return false;
  }
  return true;
}

TEST_P(output_after_failure, leaves_the_existing_output_and_no_temporary) {
  struct case_type {
    std::string name;
    std::function<void(fixture::description&)> change;
    std::string diagnostic;  // after "gronfel: "; "IN" and "OUT" stand for the paths
    run_binary::options settings = {};
    bool input_missing = false;
  };
  const std::vector<case_type> cases = {
      {"fatal check", [](auto& desc) { fixture::set_element(desc, "|CR", 2, "0"); },
       "IN: " + test_support::scaling_failure("0", "0.0003051850947599719", "0.0125")},
      {"time step without a number",
       [](auto& desc) { fixture::set_element(desc, "|CD", 2, "step"); },
       "IN: stod: element 2 of \"sampl marker\" holds no number: \"step\" (|CD element 2, the time "
       "step)"},
      {"time origin out of range",
       [](auto& desc) { fixture::set_element(desc, "|Cb", 11, "-1e400"); },
       "IN: stod: element 11 of \"minma marker\" is out of range: \"-1e400\" (|Cb element 11, the "
       "time of the first sample): it is too large for a 64-bit float"},
      {"input missing",
       [](auto&) {},
       "IN: fin.good() && \"failed to open file\": No such file or directory",
       {},
       true},
      // The program ignores SIGXFSZ itself: the child starts with its default, which kills.
      {"file size limit reached while writing",
       [](auto& desc) { desc.samples = fixture::generate_samples(4, 2000, fixture::signal::ramp); },
       "cannot write 'OUT': File too large",
       {.limits = {{RLIMIT_FSIZE, 4096}}}},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::temp_dir dir;
    fixture::description desc = test_support::typical_description();
    c.change(desc);
    const std::string input = dir.file("in.dat");
    const std::string output = dir.file("table.txt");
    if (!c.input_missing) fixture::write_file(input, fixture::build(desc));
    write_with_mode(output, old_content, 0604);

    const run_binary::outcome result = run({input, output}, c.settings);
    EXPECT_EQ(result.signal, 0);
    std::string diagnostic = c.diagnostic;
    if (diagnostic.starts_with("IN: ")) diagnostic.replace(0, 2, input);
    expect_failed_and_untouched(result, with_output(diagnostic, output), output, 0604, dir.path());
  }
}

TEST_P(output_after_failure, read_only_directory_keeps_the_existing_output) {
  if (::geteuid() == 0) return test_support::rerun_unprivileged({OUTPUT_SHIM});
  const fixture::temp_dir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  const std::string input = dir.file("in.dat");
  const std::string output = (locked / "table.txt").string();
  fixture::write_file(input, typical_file());
  write_with_mode(output, old_content, 0644);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);

  const run_binary::outcome result = run({input, output});
  ::chmod(locked.c_str(), 0755);
  expect_failed_and_untouched(result, "cannot write '" + output + "': Permission denied", output,
                              0644, locked);
}

TEST_P(output_after_failure, read_only_file_is_not_replaced) {
  if (::geteuid() == 0) return test_support::rerun_unprivileged({OUTPUT_SHIM});
  const prepared_dir dir(0444);

  const run_binary::outcome result = run({dir.input, dir.output});
  expect_failed_and_untouched(result, "cannot write '" + dir.output + "': Permission denied",
                              dir.output, 0444, dir.path());
}

TEST_P(output_after_failure, directory_target_keeps_its_content) {
  const prepared_dir dir;
  const fs::path target = dir.path() / "table";
  fs::create_directory(target);
  fixture::write_file((target / "inside.txt").string(), old_content);

  const run_binary::outcome result = run({dir.input, target.string()});
  EXPECT_EQ(result.err, "gronfel: cannot write '" + target.string() + "': Is a directory\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(fixture::read_file((target / "inside.txt").string()), old_content);
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(temporaries(target), std::vector<std::string>{});
}

TEST_P(output_after_failure, unreachable_target_creates_nothing) {
  struct case_type {
    std::string name;
    std::string output;  // inside the test's directory
    std::string reason;
    std::vector<std::pair<std::string, std::string>> links = {};  // in the directory: name, text
  };
  const std::vector<case_type> cases = {
      {"missing directory", "missing/table.txt", "No such file or directory"},
      {"symbolic link loop", "a", "Too many levels of symbolic links", {{"a", "b"}, {"b", "a"}}},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const prepared_dir dir;
    const std::string output = dir.file(c.output);
    std::set<std::string> before = {"in.dat"};
    for (const auto& [name, text] : c.links) {
      fs::create_symlink(text, dir.path() / name);
      before.insert(name);
    }

    const run_binary::outcome result = run({dir.input, output});
    EXPECT_EQ(result.err, "gronfel: cannot write '" + output + "': " + c.reason + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(test_support::entries(dir.path()), before);
    for (const auto& [name, text] : c.links) EXPECT_TRUE(fs::is_symlink(dir.path() / name));
  }
}

TEST(same_file_output, is_refused_and_the_input_kept) {
  struct case_type {
    std::string name;
    std::string output;  // inside the test's directory, which holds in.dat
    std::function<void(const fs::path&)> prepare = [](const fs::path&) {};
    bool input_on_standard_input = false;  // the input argument is /dev/stdin, reading in.dat
  };
  const std::vector<case_type> cases = {
      {"the same path", "in.dat"},
      {"with ./ before it", "./in.dat"},
      {"through another directory", "sub/../in.dat",
       [](const fs::path& dir) { fs::create_directory(dir / "sub"); }},
      {"a symbolic link to it", "link.dat",
       [](const fs::path& dir) { fs::create_symlink("in.dat", dir / "link.dat"); }},
      {"a chain of links to it", "second.dat",
       [](const fs::path& dir) {
         fs::create_symlink("in.dat", dir / "first.dat");
         fs::create_symlink(dir / "first.dat", dir / "second.dat");
       }},
      {"a hard link to it", "hard.dat",
       [](const fs::path& dir) { fs::create_hard_link(dir / "in.dat", dir / "hard.dat"); }},
      {"read through /dev/stdin", "in.dat", [](const fs::path&) {}, true},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::temp_dir dir;
    const std::string input = dir.file("in.dat");
    const std::string recording = typical_file();
    fixture::write_file(input, recording);
    c.prepare(dir.path());
    const std::string output = dir.file(c.output);
    const run_binary::file_descriptor reading(::open(input.c_str(), O_RDONLY));
    ASSERT_GE(reading.get(), 0);

    const run_binary::outcome result =
        c.input_on_standard_input
            ? run_binary::run_converter({"/dev/stdin", output}, {.stdin_descriptor = reading.get()})
            : run_binary::run_converter({input, output});
    EXPECT_EQ(result.err, "gronfel: cannot write '" + output + "': it is the input file\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("size of data array: 5\n"), std::string::npos) << result.out;
    EXPECT_EQ(fixture::read_file(input), recording);
    EXPECT_EQ(fixture::read_file(output), recording);
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  }
}

// The report a run into this output path prints: the output path appears in its argument echo.
std::string report_of(const std::string& input, const std::string& output) {
  const fixture::temp_dir dir;
  const std::string table = dir.file("table.txt");
  const run_binary::outcome result = run_binary::run_converter({input, table});
  std::string report = result.out;
  const std::string echoed = "    2:   " + table + "\n";
  if (const auto at = report.find(echoed); at != std::string::npos) {
    report.replace(at, echoed.size(), "    2:   " + output + "\n");
  }
  return report;
}

TEST(descriptor_output, goes_through_the_descriptor_after_the_report) {
  if (const auto reason = test_support::private_dev()) GTEST_SKIP() << *reason;
  struct case_type {
    std::string output;  // "@" stands for the test's directory
    bool on_standard_error = false;
    std::vector<std::pair<std::string, std::string>> links = {};  // in the directory: name, text
  };
  const std::vector<case_type> cases = {
      {"/dev/stdout"},
      {"/dev/fd/1"},
      {"/proc/self/fd/1"},
      {"/proc/thread-self/fd/1"},
      {"/dev/stderr", true},
      {"/dev/fd/2", true},
      {"@/out.txt", false, {{"out.txt", "/dev/stdout"}}},
      {"@/out.txt", false, {{"out.txt", "fds/1"}, {"fds", "/dev/fd"}}},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.output);
    const fixture::temp_dir dir;
    const std::string input = dir.file("in.dat");
    fixture::write_file(input, typical_file());
    for (const auto& [name, text] : c.links) fs::create_symlink(text, dir.path() / name);
    std::string output = c.output;
    if (output.starts_with('@')) output = dir.path().string() + output.substr(1);

    const run_binary::outcome result = run_binary::run_converter({input, output});
    const std::string report = report_of(input, output);
    if (c.on_standard_error) {
      EXPECT_EQ(result.out, report);
      EXPECT_EQ(result.err, typical_table);
    } else {
      EXPECT_EQ(result.out, report + typical_table);
      EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(result.status, 0);
    for (const auto& [name, text] : c.links) EXPECT_TRUE(fs::is_symlink(dir.path() / name));
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  }
}

TEST(descriptor_output, appends_where_standard_output_appends) {
  if (const auto reason = test_support::private_dev()) GTEST_SKIP() << *reason;
  const fixture::temp_dir dir;
  const std::string input = dir.file("in.dat");
  const std::string log = dir.file("log.txt");
  fixture::write_file(input, typical_file());
  write_with_mode(log, old_content, 0640);
  struct stat before {};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  const run_binary::file_descriptor appending(::open(log.c_str(), O_WRONLY | O_APPEND));
  ASSERT_GE(appending.get(), 0);

  const run_binary::outcome result =
      run_binary::run_converter({input, "/dev/stdout"}, {.stdout_descriptor = appending.get()});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(fixture::read_file(log), old_content + report_of(input, "/dev/stdout") + typical_table);
  struct stat after {};
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(mode_of(log), 0640u);
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

TEST(descriptor_output, fails_where_the_descriptor_cannot_take_the_table) {
  if (const auto reason = test_support::private_dev()) GTEST_SKIP() << *reason;
  const fixture::temp_dir dir;
  const std::string input = dir.file("in.dat");
  const std::string recording = typical_file();
  fixture::write_file(input, recording);
  const run_binary::file_descriptor reading(::open(input.c_str(), O_RDONLY));
  ASSERT_GE(reading.get(), 0);
  struct case_type {
    std::string name;
    std::string output;
    run_binary::options settings;
  };
  const std::vector<case_type> cases = {
      {"a descriptor that is not open", "/dev/fd/9", {}},
      {"standard input open for reading", "/dev/stdin", {.stdin_descriptor = reading.get()}},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const run_binary::outcome result = run_binary::run_converter({input, c.output}, c.settings);
    EXPECT_EQ(result.err, "gronfel: cannot write '" + c.output + "': Bad file descriptor\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(fixture::read_file(input), recording);
  }
}

TEST(standard_output_as_input, is_refused_before_anything_is_printed) {
  if (const auto reason = test_support::private_dev()) GTEST_SKIP() << *reason;
  struct case_type {
    std::string name;
    std::string input;   // "@" stands for the test's directory, which holds in.dat
    std::string output;  // the same
    int flags;           // how standard output is open on in.dat
    bool input_on_standard_input = false;
  };
  const std::vector<case_type> cases = {
      {"appending, as >> does", "@/in.dat", "@/out.txt", O_WRONLY | O_APPEND},
      {"read and written, as 1<> does, table to /dev/stdout", "@/in.dat", "/dev/stdout", O_RDWR},
      {"through a hard link to it", "@/hard.dat", "@/out.txt", O_WRONLY | O_APPEND},
      {"the input read through /dev/stdin", "/dev/stdin", "@/out.txt", O_WRONLY | O_APPEND, true},
      {"the input named /dev/stdout", "/dev/stdout", "@/out.txt", O_WRONLY | O_APPEND},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::temp_dir dir;
    const std::string recording = typical_file();
    fixture::write_file(dir.file("in.dat"), recording);
    fs::create_hard_link(dir.path() / "in.dat", dir.path() / "hard.dat");
    const auto expand = [&dir](std::string text) {
      return text.starts_with('@') ? dir.path().string() + text.substr(1) : text;
    };
    const run_binary::file_descriptor standard_output(::open(dir.file("in.dat").c_str(), c.flags));
    const run_binary::file_descriptor reading(::open(dir.file("in.dat").c_str(), O_RDONLY));
    ASSERT_GE(standard_output.get(), 0);
    ASSERT_GE(reading.get(), 0);
    run_binary::options settings{.stdout_descriptor = standard_output.get()};
    if (c.input_on_standard_input) settings.stdin_descriptor = reading.get();

    const run_binary::outcome result =
        run_binary::run_converter({expand(c.input), expand(c.output)}, settings);
    EXPECT_EQ(result.err, "gronfel: " + expand(c.input) + ": standard output is the input file\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(fixture::read_file(dir.file("in.dat")), recording);
    EXPECT_FALSE(fs::exists(dir.path() / "out.txt"));
  }
}

TEST(standard_output_as_input, other_standard_outputs_take_the_report) {
  struct case_type {
    std::string name;
    std::function<run_binary::file_descriptor(const fixture::temp_dir&)> standard_output;
  };
  const auto open_file = [](const std::string& path, int flags) {
    return run_binary::file_descriptor(::open(path.c_str(), flags | O_CREAT, 0600));
  };
  const std::vector<case_type> cases = {
      {"another regular file",
       [&](const auto& dir) { return open_file(dir.file("log.txt"), O_WRONLY | O_APPEND); }},
      // Its inode stays taken while it is open, so the input cannot be given the same one.
      {"a file deleted before the input was made",
       [&](const auto& dir) {
         run_binary::file_descriptor log = open_file(dir.file("log.txt"), O_WRONLY);
         fs::remove(dir.path() / "log.txt");
         return log;
       }},
      {"/dev/null", [&](const auto&) { return open_file("/dev/null", O_WRONLY); }},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::temp_dir dir;
    const run_binary::file_descriptor standard_output = c.standard_output(dir);
    ASSERT_GE(standard_output.get(), 0);
    const std::string input = dir.file("in.dat");
    fixture::write_file(input, typical_file());

    const run_binary::outcome result = run_binary::run_converter(
        {input, dir.file("out.txt")}, {.stdout_descriptor = standard_output.get()});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fixture::read_file(dir.file("out.txt")), typical_table);
    if (fs::exists(dir.path() / "log.txt")) {
      EXPECT_EQ(fixture::read_file(dir.file("log.txt")), report_of(input, dir.file("out.txt")));
    }
  }
}

// Runs the converter from a shell in the directory, with the arguments and redirections given
// in shell words, so that the shell opens the standard streams on the test's own files.
run_binary::outcome run_in_shell(const fs::path& directory, const std::string& words) {
  return run_binary::process({"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" " + words, GRONFEL_BINARY,
                              directory.string()})
      .wait();
}

// The names in the directory and their bytes, links as their text.
std::vector<std::pair<std::string, std::string>> contents(const fs::path& directory) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    found.emplace_back(name, entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                                                : fixture::read_file(entry.path().string()));
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(standard_error_as_input, ends_the_run_at_once_writing_nothing) {
  if (const auto reason = test_support::private_dev()) GTEST_SKIP() << *reason;
  struct case_type {
    std::string name;
    std::string words;  // in the test's directory
    bool output_is_a_pipe = true;
  };
  const std::vector<case_type> cases = {
      {"read and written, as 2<> does", "in.dat out.txt 2<>in.dat"},
      {"the table to standard error too", "in.dat err.txt 2<>in.dat"},
      {"appending, as 2>> does", "in.dat out.txt 2>>in.dat"},
      {"standard output on another file", "in.dat out.txt >log.txt 2>>in.dat", false},
      {"standard output the input too", "in.dat out.txt >>in.dat 2>>in.dat", false},
      {"standard output the input too, read and written", "in.dat err.txt 1<>in.dat 2<>in.dat",
       false},
      {"a command line too short", "in.dat 2>>in.dat"},
      {"a command line too long", "in.dat out.txt extra 2>>in.dat"},
      {"through a hard link to it", "hard.dat out.txt 2>>in.dat"},
      {"the input read through /dev/stdin", "/dev/stdin out.txt <in.dat 2>>in.dat"},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::temp_dir dir;
    fixture::write_file(dir.file("in.dat"), typical_file());
    fs::create_hard_link(dir.path() / "in.dat", dir.path() / "hard.dat");
    fs::create_symlink("/dev/stderr", dir.path() / "err.txt");
    fixture::write_file(dir.file("out.txt"), old_content);
    fixture::write_file(dir.file("log.txt"), "");
    const auto before = contents(dir.path());

    const run_binary::outcome result = run_in_shell(dir.path(), c.words);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    if (c.output_is_a_pipe) {
      EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(contents(dir.path()), before);
  }
}

TEST(standard_error_as_input, another_file_on_standard_error_takes_the_diagnostic) {
  const fixture::temp_dir dir;
  fixture::write_file(dir.file("in.dat"), typical_file());
  fixture::write_file(dir.file("log.txt"), old_content);

  const run_binary::outcome result = run_in_shell(dir.path(), "in.dat 2>>log.txt");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(fixture::read_file(dir.file("log.txt")),
            old_content +
                "gronfel: argc > 2 && \"please provide a filename and path for input and "
                "output\"\nusage: gronfel INPUT OUTPUT\ngronfel " GRONFEL_VERSION "\n");
  EXPECT_EQ(fixture::read_file(dir.file("in.dat")), typical_file());
}

TEST(report_failure, fails_before_the_output_is_touched) {
  struct case_type {
    std::string name;
    std::function<run_binary::file_descriptor()> standard_output;
    bool output_exists;
  };
  const auto full = [] { return run_binary::file_descriptor(::open("/dev/full", O_WRONLY)); };
  const auto closed_pipe = [] {
    run_binary::pipe_ends ends = run_binary::make_pipe();
    return std::move(ends.write);
  };
  const std::vector<case_type> cases = {
      {"full disk, existing output", full, true},
      {"full disk, new output", full, false},
      {"closed pipe, existing output", closed_pipe, true},
      {"closed pipe, new output", closed_pipe, false},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const prepared_dir dir(c.output_exists ? std::optional<mode_t>(0604) : std::nullopt);
    const run_binary::file_descriptor standard_output = c.standard_output();
    ASSERT_GE(standard_output.get(), 0);

    const run_binary::outcome result = run_binary::run_converter(
        {dir.input, dir.output}, {.stdout_descriptor = standard_output.get()});
    EXPECT_EQ(result.signal, 0);
    expect_failed_and_as_before(result, "cannot write standard output", dir.output, c.output_exists,
                                dir.path());
  }
}

TEST_P(output_after_success, replaces_the_content_and_keeps_the_mode) {
  const umask_scope mask(022);
  const prepared_dir dir;
  write_with_mode(dir.output, old_content + old_content, 0640);

  const run_binary::outcome result = run({dir.input, dir.output});
  EXPECT_TRUE(
      test_support::succeeded_and_left_nothing(result, dir.output, typical_table, dir.path()));
  EXPECT_EQ(mode_of(dir.output), 0640u);
}

TEST_P(output_after_success, new_file_mode_follows_the_umask) {
  struct case_type {
    mode_t mask;
    mode_t mode;
  };
  const std::vector<case_type> cases = {{022, 0644}, {077, 0600}, {027, 0640}, {0, 0666}};
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.mask);
    const umask_scope mask(c.mask);
    const prepared_dir dir;

    const run_binary::outcome result = run({dir.input, dir.output});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(mode_of(dir.output), c.mode);
  }
}

TEST_P(output_after_success, long_target_name_leaves_room_for_its_temporary) {
  const fixture::temp_dir dir;
  const std::string input = dir.file("in.dat");
  const std::string output = dir.file(std::string(255, 'n'));
  fixture::write_file(input, typical_file());
  write_with_mode(output, old_content, 0640);

  const run_binary::outcome result = run({input, output});
  EXPECT_TRUE(test_support::succeeded_and_left_nothing(result, output, typical_table, dir.path()));
}

TEST_P(output_after_success, symlink_target_replaces_the_file_it_names) {
  struct case_type {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link path, link text
    std::string named_file;  // the file the first link ends at, inside the test's directory
    bool file_exists;
  };
  const std::vector<case_type> cases = {
      {"absolute link", {{"out/link.txt", "@/real/table.txt"}}, "real/table.txt", true},
      {"relative link into another directory",
       {{"out/link.txt", "../real/table.txt"}},
       "real/table.txt",
       true},
      {"chain of links",
       {{"out/link.txt", "second.txt"}, {"out/second.txt", "../real/table.txt"}},
       "real/table.txt",
       true},
      {"dangling link", {{"out/link.txt", "../real/table.txt"}}, "real/table.txt", false},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::temp_dir dir;
    fs::create_directory(dir.path() / "out");
    fs::create_directory(dir.path() / "real");
    const std::string input = dir.file("in.dat");
    fixture::write_file(input, typical_file());
    const std::string named = dir.file(c.named_file);
    if (c.file_exists) write_with_mode(named, old_content, 0640);
    for (const auto& [link, text] : c.links) {
      std::string link_text = text;
      if (link_text.starts_with('@')) link_text = dir.path().string() + link_text.substr(1);
      fs::create_symlink(link_text, dir.path() / link);
    }
    const std::string output = dir.file(c.links.front().first);

    const run_binary::outcome result = run({input, output});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    for (const auto& [link, text] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir.path() / link)) << link;
    }
    EXPECT_EQ(fixture::read_file(named), typical_table);
    if (c.file_exists) {
      EXPECT_EQ(mode_of(named), 0640u);
    }
    EXPECT_EQ(temporaries(dir.path() / "out"), std::vector<std::string>{});
    EXPECT_EQ(temporaries(dir.path() / "real"), std::vector<std::string>{});
  }
}

TEST(in_place_output, dev_null_target_is_written_in_place) {
  if (const auto reason = test_support::private_dev()) GTEST_SKIP() << *reason;
  const prepared_dir dir;

  const run_binary::outcome result = run_binary::run_converter({dir.input, "/dev/null"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(temporaries("/dev"), std::vector<std::string>{});
}

// Reads a FIFO to its end in a thread; a writer that never comes is replaced at finish().
class fifo_reader {
 public:
  explicit fifo_reader(std::string path) : path(std::move(path)), thread([this] { read_all(); }) {}
  fifo_reader(const fifo_reader&) = delete;
  fifo_reader& operator=(const fifo_reader&) = delete;
  ~fifo_reader() { finish(); }

  std::string finish() {
    if (thread.joinable()) {
      // Opens the FIFO as a writer, which lets a reader still waiting in open() go on to EOF.
      const int unblock = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (unblock >= 0) ::close(unblock);
      thread.join();
    }
    return bytes;
  }

 private:
  void read_all() {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    char buffer[1 << 16];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
  }

  std::string path;
  std::string bytes;
  std::thread thread;
};

TEST(in_place_output, fifo_target_is_written_in_place) {
  const prepared_dir dir;
  const std::string fifo = dir.file("table.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // A run that replaced the FIFO would leave its reader waiting for a writer forever.
  const test_support::wait_limit limit(std::chrono::seconds(60),
                                       "the FIFO's reader to get its end");
  fifo_reader reader(fifo);
  const run_binary::outcome result =
      run_binary::run_converter({dir.input, fifo}, {.alarm_seconds = 30});
  EXPECT_EQ(reader.finish(), typical_table);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

TEST(in_place_output, fifo_without_reader_fails_at_once_on_a_bad_time_step) {
  const fixture::temp_dir dir;
  fixture::description desc = fixture::typical(4);
  fixture::set_element(desc, "|CD", 2, "step");
  const std::string input = dir.file("in.dat");
  const std::string fifo = dir.file("table.fifo");
  fixture::write_file(input, fixture::build(desc));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Opening a FIFO without a reader blocks: a run that opened it first would meet the alarm.
  const run_binary::outcome result =
      run_binary::run_converter({input, fifo}, {.alarm_seconds = 30});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.err, "gronfel: " + input +
                            ": stod: element 2 of \"sampl marker\" holds no number: \"step\" "
                            "(|CD element 2, the time step)\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_P(output_after_signal, leaves_the_old_content_and_ends_by_that_signal) {
  SKIP_WITHOUT_LINUX_CALLS("the stop at the claim of space");
  struct case_type {
    int signal;
    std::string stop_at;  // where the shim stops the run before the signal: see output_shim.cpp
  };
  // Stopped at "create", the signal comes while the temporary file is being named and waits
  // until its name is published; at "reserve" it comes once the file is there to be written.
  const std::vector<case_type> cases = {
      {SIGTERM, "create"}, {SIGINT, "create"},  {SIGHUP, "create"},   {SIGTERM, "reserve"},
      {SIGINT, "reserve"}, {SIGHUP, "reserve"}, {SIGKILL, "reserve"},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal) + " at " + c.stop_at);
    const prepared_dir dir(0644);

    run_binary::process child(
        run_binary::converter_command({dir.input, dir.output}),
        on_path({.environment = {"OUTPUT_SHIM_STOP_AT=" + c.stop_at}, .alarm_seconds = 30}));
    const bool stopped = child.wait_until_stopped();
    if (c.stop_at == "create" && !fallback()) {
      // The unnamed file never has a temporary name to create.
      EXPECT_FALSE(stopped);
      EXPECT_EQ(child.wait().status, 0);
      continue;
    }
    ASSERT_TRUE(stopped) << "the run ended before it stopped at " << c.stop_at;
    // The temporary file shows which path the run took.
    EXPECT_EQ(temporaries(dir.path()).size(), fallback() ? 1u : 0u);
    ASSERT_EQ(::kill(child.pid(), c.signal), 0);
    ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
    const run_binary::outcome result = child.wait();
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(fixture::read_file(dir.output), old_content);
    EXPECT_EQ(mode_of(dir.output), 0644u);
    // Nothing can remove a temporary file after SIGKILL: only the unnamed one leaves nothing.
    const bool leaves_one = c.signal == SIGKILL && fallback();
    EXPECT_EQ(temporaries(dir.path()).size(), leaves_one ? 1u : 0u);
  }
}

TEST_P(output_after_signal, ignored_signal_stays_ignored) {
  SKIP_WITHOUT_LINUX_CALLS("the stop at the claim of space");
  const prepared_dir dir(0644);

  // As nohup starts a program.
  run_binary::process child(run_binary::converter_command({dir.input, dir.output}),
                            on_path({.environment = {"OUTPUT_SHIM_STOP_AT=reserve"},
                                     .ignored_signals = {SIGHUP},
                                     .alarm_seconds = 30}));
  ASSERT_TRUE(child.wait_until_stopped()) << "the run ended before it stopped at reserve";
  ASSERT_EQ(::kill(child.pid(), SIGHUP), 0);
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  const run_binary::outcome result = child.wait();
  EXPECT_TRUE(
      test_support::succeeded_and_left_nothing(result, dir.output, typical_table, dir.path()));
}

// Bytes the process has written so far, from the kernel's accounting; 0 when it cannot be read.
std::uintmax_t bytes_written(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uintmax_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

TEST(output_after_kill, leaves_the_old_content_under_the_target_name) {
  if (!unnamed_files_supported()) {
    GTEST_SKIP()
        << "a killed run leaves its temporary where the file system gives no unnamed files";
  }
  if (!std::ifstream("/proc/self/io")) GTEST_SKIP() << "no /proc/PID/io to see the run's progress";
  const fixture::temp_dir dir;
  const std::string input = dir.file("big.dat");
  const std::string output = dir.file("table.txt");
  fixture::write_generated(input, 4, 5'000'000);
  write_with_mode(output, old_content, 0644);

  // The loop below gives up after a minute; the alarm ends a run that hangs meanwhile.
  run_binary::process child(run_binary::converter_command({input, output}), {.alarm_seconds = 120});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool killed = false;
  // Killed once a good part of the 255 MB table is written, far past the console report.
  while (!killed && std::chrono::steady_clock::now() < deadline) {
    if (bytes_written(child.pid()) > 20'000'000) {
      killed = ::kill(child.pid(), SIGKILL) == 0;
    } else if (fixture::read_file(output) != old_content) {
      break;  // finished before it could be killed part way
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const run_binary::outcome result = child.wait();
  ASSERT_TRUE(killed) << "the run was not seen writing its table; status " << result.status
                      << ", signal " << result.signal;
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(fixture::read_file(output), old_content);
  EXPECT_EQ(mode_of(output), 0644u);
  // The table in progress had no name yet, so nothing is left beside the target either.
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

TEST_P(output_after_signal, after_the_table_is_in_place_the_run_ends_with_status_0) {
  struct case_type {
    int signal;
    bool target_exists;  // replaced by a rename, or a new file (linked under its name when unnamed)
  };
  const std::vector<case_type> cases = {
      {SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGTERM, false}, {SIGHUP, false},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal) + (c.target_exists ? " replacing" : " new"));
    const prepared_dir dir(c.target_exists ? std::optional<mode_t>(0640) : std::nullopt);

    run_binary::process child(run_binary::converter_command({dir.input, dir.output}),
                              on_path({.environment = {"OUTPUT_SHIM_STOP_AT=placed"}}));
    ASSERT_TRUE(child.wait_until_stopped());
    EXPECT_EQ(fixture::read_file(dir.output), typical_table);
    ASSERT_EQ(::kill(child.pid(), c.signal), 0);
    ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
    const run_binary::outcome result = child.wait();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(fixture::read_file(dir.output), typical_table);
    if (c.target_exists) {
      EXPECT_EQ(mode_of(dir.output), 0640u);
    }
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  }
}

// A signal that ends the run once the table is in place does not swallow the warnings, about an
// input that may be cut short and about several channels: they come once, in their order, and
// the run ends with status 0.
TEST_P(output_after_signal, after_the_table_is_in_place_the_warnings_still_come_once) {
  const prepared_dir dir(0640);
  fixture::description cut = test_support::typical_description();
  cut.samples.resize(7);
  cut.tail.clear();
  cut.blocks.push_back("|CN,1,@len,0,0,0,6,Second,0,");
  fixture::write_file(dir.input, fixture::build(cut));

  run_binary::process child(run_binary::converter_command({dir.input, dir.output}),
                            on_path({.environment = {"OUTPUT_SHIM_STOP_AT=placed"}}));
  ASSERT_TRUE(child.wait_until_stopped());
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  const run_binary::outcome result = child.wait();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "gronfel: " + dir.input +
                            ": warning: the file does not end with the |CS block's ';' (its last "
                            "byte is 0x8c): it may be cut short; 6 sample bytes converted\n"
                            "gronfel: " +
                            dir.input +
                            ": warning: the file holds 2 channel names before its samples; only "
                            "the first, Pressure_Cyl1, is converted\n");
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

TEST_P(output_after_success, keeps_the_acl_and_extended_attributes) {
  SKIP_WITHOUT_LINUX_CALLS("extended attributes");
  const char* acl = "system.posix_acl_access";
  struct case_type {
    std::string name;
    std::vector<std::vector<std::string>>
        commands;  // "OUT" stands for the old output, "DIR" its directory
  };
  const std::vector<case_type> cases = {
      // The mask limits the owning group to r--, though the group entry grants rw-.
      {"an ACL with a named user and a mask",
       {{"/usr/bin/setfacl", "-m", "u:nobody:r,g::rw,m::r", "OUT"}}},
      {"a user attribute", {{"/usr/bin/setfattr", "-n", "user.origin", "-v", "bench 4", "OUT"}}},
      {"both",
       {{"/usr/bin/setfacl", "-m", "u:nobody:rw,m::rw", "OUT"},
        {"/usr/bin/setfattr", "-n", "user.origin", "-v", "bench 4", "OUT"}}},
      // The table takes the old file's access, not the entries its directory gives new files.
      {"no ACL in a directory with a default ACL",
       {{"/usr/bin/setfacl", "-d", "-m", "u:nobody:rw", "DIR"}}},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const prepared_dir dir(0664);
    for (std::vector<std::string> command : c.commands) {
      for (std::string& argument : command) {
        if (argument == "OUT") argument = dir.output;
        if (argument == "DIR") argument = dir.path().string();
      }
      if (run_tool(command) != 0) {
        GTEST_SKIP() << "the test directory's file system refuses " << command.front()
                     << " (Debian packages acl and attr)";
      }
    }
    const mode_t mode = mode_of(dir.output);
    const std::optional<std::string> old_acl = attribute_of(dir.output, acl);
    const std::optional<std::string> old_origin = attribute_of(dir.output, "user.origin");

    const run_binary::outcome result = run({dir.input, dir.output});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fixture::read_file(dir.output), typical_table);
    EXPECT_EQ(attribute_of(dir.output, acl), old_acl);
    EXPECT_EQ(attribute_of(dir.output, "user.origin"), old_origin);
    EXPECT_EQ(mode_of(dir.output), mode);
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  }
}

// Setuid, setgid and sticky bits of a file its owner replaces; as root, also another owner's.
void expect_special_bits_kept(
    const std::function<run_binary::outcome(std::vector<std::string>)>& run) {
  const bool root = ::geteuid() == 0;
  for (const mode_t mode : {04755, 02755, 01644, 06750, 07775}) {
    SCOPED_TRACE(mode);
    const prepared_dir dir(mode);
    const ownership owner = root ? ownership{nobody, nobody} : ownership_of(dir.output);
    if (root) {
      ASSERT_EQ(::chown(dir.output.c_str(), owner.owner, owner.group), 0);
    }
    ASSERT_EQ(::chmod(dir.output.c_str(), mode), 0);

    const run_binary::outcome result = run({dir.input, dir.output});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fixture::read_file(dir.output), typical_table);
    EXPECT_EQ(mode_of(dir.output), mode);
    EXPECT_EQ(ownership_of(dir.output), owner);
  }
}

TEST_P(output_after_success, keeps_setuid_setgid_sticky_and_as_root_the_owner) {
  expect_special_bits_kept([this](std::vector<std::string> arguments) { return run(arguments); });
}

TEST_P(output_after_success, keeps_setuid_setgid_sticky_for_their_unprivileged_owner) {
  if (::geteuid() == 0) return test_support::rerun_unprivileged({OUTPUT_SHIM});
  expect_special_bits_kept([this](std::vector<std::string> arguments) { return run(arguments); });
}

// A user who may write another user's file, through its group, becomes the owner of the
// replacement, which keeps the group and the mode.
TEST_P(output_after_success, another_users_file_keeps_its_group_and_mode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the old output to another user";
  const prepared_dir dir(0664);
  fs::permissions(dir.path(), fs::perms::all);
  if (!nobody_reaches(dir.path())) GTEST_SKIP() << "an unprivileged user cannot reach the test";
  ASSERT_EQ(::chown(dir.output.c_str(), 0, nobody), 0);
  const run_binary::outcome result =
      run_binary::process(as_nobody_converter({dir.input, dir.output}), on_path()).wait();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(fixture::read_file(dir.output), typical_table);
  EXPECT_EQ(ownership_of(dir.output), (ownership{nobody, nobody}));
  EXPECT_EQ(mode_of(dir.output), 0664u);
}

TEST_P(output_after_failure, access_an_unprivileged_user_cannot_keep_keeps_the_old_output) {
  SKIP_WITHOUT_LINUX_CALLS("extended attributes");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the old output to another user";
  struct case_type {
    std::string name;
    ownership owner;
    mode_t mode;
    bool with_attribute;
    std::string reason;
  };
  const std::vector<case_type> cases = {
      // Written through "other": the new file could not have the old group, only the writer's.
      {"a group the writer is not in", {0, 0}, 0666, false, "Operation not permitted"},
      // A user attribute needs read permission to be read, so it cannot be copied.
      {"an attribute the writer may not read", {nobody, nobody}, 0200, true, "Permission denied"},
      // Written through the group: as the new owner the writer would be the one it runs as.
      {"setuid of another owner", {0, nobody}, 04775, false, "Operation not permitted"},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const prepared_dir dir(c.mode);
    fs::permissions(dir.path(), fs::perms::all);
    if (!nobody_reaches(dir.path())) GTEST_SKIP() << "an unprivileged user cannot reach the test";
    if (c.with_attribute && ::setxattr(dir.output.c_str(), "user.origin", "bench", 5, 0) != 0) {
      GTEST_SKIP() << "the test directory's file system refuses user attributes";
    }
    ASSERT_EQ(::chown(dir.output.c_str(), c.owner.owner, c.owner.group), 0);
    ASSERT_EQ(::chmod(dir.output.c_str(), c.mode), 0);
    const run_binary::outcome result =
        run_binary::process(as_nobody_converter({dir.input, dir.output}), on_path()).wait();
    expect_failed_and_untouched(result, "cannot write '" + dir.output + "': " + c.reason,
                                dir.output, c.mode, dir.path());
    EXPECT_EQ(ownership_of(dir.output), c.owner);
  }
}

TEST_P(output_after_success, short_writes_still_write_the_whole_table) {
  const fixture::temp_dir dir;
  fixture::description desc = test_support::typical_description();
  desc.samples = fixture::generate_samples(4, 3000, fixture::signal::ramp);
  const std::string input = dir.file("in.dat");
  fixture::write_file(input, fixture::build(desc));
  const std::string expected = dir.file("expected.txt");
  ASSERT_EQ(run_binary::run_converter({input, expected}).status, 0);
  for (const char* at_most : {"1", "7", "4095"}) {
    SCOPED_TRACE(at_most);
    const std::string output = dir.file("table.txt");
    write_with_mode(output, old_content, 0644);

    // Every write() takes at most that many bytes: the rest must follow, without gap or repeat.
    const run_binary::outcome result = run(
        {input, output}, {.environment = {std::string("OUTPUT_SHIM_WRITE_AT_MOST=") + at_most}});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fixture::read_file(output), fixture::read_file(expected));
  }
}

TEST_P(output_after_success, a_target_that_appears_while_the_table_is_written_is_replaced) {
  SKIP_WITHOUT_LINUX_CALLS("the stop at the claim of space");
  const prepared_dir dir;

  run_binary::process child(run_binary::converter_command({dir.input, dir.output}),
                            on_path({.environment = {"OUTPUT_SHIM_STOP_AT=reserve"}}));
  ASSERT_TRUE(child.wait_until_stopped());
  write_with_mode(dir.output, old_content, 0604);
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  const run_binary::outcome result = child.wait();
  EXPECT_TRUE(
      test_support::succeeded_and_left_nothing(result, dir.output, typical_table, dir.path()));
  // The file it replaced hands on its access, as one there from the start does.
  EXPECT_EQ(mode_of(dir.output), 0604u);
}

// Where the temporary file has a name, closing it is the last write's report.
TEST(output_after_failure_on_the_fallback, a_failed_close_keeps_the_old_output) {
  for (const bool output_exists : {true, false}) {
    SCOPED_TRACE(output_exists ? "existing output" : "new output");
    const prepared_dir dir(output_exists ? std::optional<mode_t>(0604) : std::nullopt);

    const run_binary::outcome result = run_binary::run_converter(
        {dir.input, dir.output},
        {.environment = {"OUTPUT_SHIM_REFUSE_UNNAMED=1", "OUTPUT_SHIM_FAIL_CLOSE=1"},
         .preload = OUTPUT_SHIM});
    const std::string diagnostic = "cannot write '" + dir.output + "': Input/output error";
    expect_failed_and_as_before(result, diagnostic, dir.output, output_exists, dir.path());
  }
}

TEST(descriptor_output, descriptor_names_without_proc) {
  if (const auto reason = test_support::private_dev()) GTEST_SKIP() << *reason;
  struct case_type {
    std::string output;
    bool table_written;  // to standard output; otherwise the run fails with the reason
    std::string reason = {};
  };
  const std::vector<case_type> cases = {
      {"/dev/fd/1", true},
      {"/dev/stdout", true},
      {"/proc/self/fd/1", true},
      // Not the kernel's name of a descriptor, with /proc or without: no file of that name.
      {"/dev/fd/01", false, "No such file or directory"},
      {"/proc/self/fd/001", false, "No such file or directory"},
  };
  for (const bool without_proc : {false, true}) {
    for (const case_type& c : cases) {
      SCOPED_TRACE(c.output + (without_proc ? " without /proc" : " with /proc"));
      const prepared_dir dir;
      run_binary::options settings{.preload = OUTPUT_SHIM};
      if (without_proc) settings.environment.emplace_back("OUTPUT_SHIM_NO_PROC=1");

      const run_binary::outcome result = run_binary::run_converter({dir.input, c.output}, settings);
      const std::string report = report_of(dir.input, c.output);
      EXPECT_EQ(result.out, c.table_written ? report + typical_table : report);
      EXPECT_EQ(result.err, c.table_written
                                ? ""
                                : "gronfel: cannot write '" + c.output + "': " + c.reason + "\n");
      EXPECT_EQ(result.status, c.table_written ? 0 : 1);
    }
  }
}

// A handler finds the temporary file of an output after many before it, committed or not: each
// gave its slot back.
TEST(temporary_names, a_slot_is_free_again_after_its_output) {
  if (!test_support::in_child_with_preload(OUTPUT_SHIM, {"OUTPUT_SHIM_REFUSE_UNNAMED=1"})) return;
  const fixture::temp_dir dir;
  const std::string row = "a row\n";
  for (int i = 0; i < 20; ++i) {
    gronfel_detail::output_file file(dir.file("table" + std::to_string(i) + ".txt"), std::nullopt);
    file.write(row.data(), row.size());
    if (i % 2 == 0) file.commit();
  }
  gronfel_detail::output_file last(dir.file("last.txt"), std::nullopt);
  last.write(row.data(), row.size());
  ASSERT_EQ(temporaries(dir.path()).size(), 1u);
  gronfel::remove_temporary_files();
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

// A report that fits in standard output's buffer meets the full disk only when it is flushed.
TEST(report_failure, a_short_report_that_cannot_be_written_fails_the_run) {
  fixture::description desc = test_support::typical_description();
  fixture::remove_block(desc, "|NO");
  fixture::remove_block(desc, "|NT");
  const prepared_dir dir(0604);
  fixture::write_file(dir.input, fixture::build(desc));
  ASSERT_LT(report_of(dir.input, dir.output).size(), 4096u) << "the fixture's report is too long";
  const run_binary::file_descriptor full(::open("/dev/full", O_WRONLY));
  ASSERT_GE(full.get(), 0);

  const run_binary::outcome result =
      run_binary::run_converter({dir.input, dir.output}, {.stdout_descriptor = full.get()});
  expect_failed_and_untouched(result, "cannot write standard output", dir.output, 0604, dir.path());
}

// A table the system refuses to put in place is a failure: the old output stays, and nothing is
// left beside it. Each call fails only on the path that makes it.
TEST_P(output_after_failure, a_refused_link_or_rename_keeps_the_old_output) {
  struct case_type {
    std::string failing;  // the function the shim makes fail
    bool output_exists;
    bool fails_unnamed;   // whether the unnamed file's path makes that call
    bool fails_fallback;  // whether the hidden temporary file's path makes it
  };
  const std::vector<case_type> cases = {
      {"linkat", true, true, false},
      {"linkat", false, true, false},
      {"rename", true, true, true},
      {"rename", false, false, true},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.failing + (c.output_exists ? ", existing output" : ", new output"));
    const prepared_dir dir(c.output_exists ? std::optional<mode_t>(0604) : std::nullopt);

    const run_binary::outcome result =
        run({dir.input, dir.output}, {.environment = {"OUTPUT_SHIM_FAIL=" + c.failing}});
    if (!(fallback() ? c.fails_fallback : c.fails_unnamed)) {
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(fixture::read_file(dir.output), typical_table);
      EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
      continue;
    }
    const std::string diagnostic = "cannot write '" + dir.output + "': Input/output error";
    expect_failed_and_as_before(result, diagnostic, dir.output, c.output_exists, dir.path());
  }
}

// The mode of each file the process has open in the directory, other than the input.
std::vector<mode_t> open_modes_in(pid_t pid, const fs::path& directory, const std::string& input) {
  std::vector<mode_t> modes;
  const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : fs::directory_iterator(descriptors)) {
    std::error_code code;
    const std::string target = fs::read_symlink(entry.path(), code).string();
    if (code || target == input || !target.starts_with(directory.string() + "/")) continue;
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) == 0) modes.push_back(status.st_mode & 07777);
  }
  return modes;
}

// Until it takes the old file's access, the table in progress is its writer's alone, so that a
// private old table is never readable by others while its successor is written.
TEST_P(output_after_success, the_table_in_progress_is_the_writers_alone) {
  SKIP_WITHOUT_LINUX_CALLS("the stop at the claim of space");
  for (const mode_t old_mode : {mode_t{0600}, mode_t{0640}, mode_t{0644}}) {
    SCOPED_TRACE(old_mode);
    const umask_scope mask(022);
    const prepared_dir dir(old_mode);

    run_binary::process child(run_binary::converter_command({dir.input, dir.output}),
                              on_path({.environment = {"OUTPUT_SHIM_STOP_AT=reserve"}}));
    ASSERT_TRUE(child.wait_until_stopped());
    EXPECT_EQ(open_modes_in(child.pid(), dir.path(), dir.input), std::vector<mode_t>{0600});
    ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
    const run_binary::outcome result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(mode_of(dir.output), old_mode);
  }
}

// The kernel drops a setgid bit that the writer may not set without saying so; the replacement
// would lose it, so the run fails with the old output kept.
TEST_P(output_after_failure, a_setgid_bit_the_system_drops_keeps_the_old_output) {
  for (const mode_t mode : {mode_t{02755}, mode_t{06750}, mode_t{0755}}) {
    SCOPED_TRACE(mode);
    const prepared_dir dir(mode);

    const run_binary::outcome result =
        run({dir.input, dir.output}, {.environment = {"OUTPUT_SHIM_DROP_SETGID=1"}});
    if ((mode & S_ISGID) == 0) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(fixture::read_file(dir.output), typical_table);
      EXPECT_EQ(mode_of(dir.output), mode);
      continue;
    }
    expect_failed_and_untouched(result,
                                "cannot write '" + dir.output + "': Operation not permitted",
                                dir.output, mode, dir.path());
  }
}

// Seals that vouch for the old content must not vouch for the new one; the shim gives the old
// output seals and notes every seal set, which would need privileges the tests lack.
TEST_P(output_after_success, content_seals_are_not_copied) {
  const prepared_dir dir(0644);
  const std::string seals = dir.file("seals.log");

  const run_binary::outcome result =
      run({dir.input, dir.output}, {.environment = {"OUTPUT_SHIM_SEAL_LOG=" + seals}});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(fixture::read_file(dir.output), typical_table);
  EXPECT_FALSE(fs::exists(seals)) << fixture::read_file(seals);
}

// A shell's 3>>in.dat with the output /dev/fd/3 would append the table to the recording.
TEST(descriptor_output, the_input_open_under_another_descriptor_is_refused) {
  if (const auto reason = test_support::private_dev()) GTEST_SKIP() << *reason;
  struct case_type {
    std::string output;
    int flags;
  };
  const std::vector<case_type> cases = {
      {"/dev/fd/3", O_WRONLY | O_APPEND},
      {"/proc/self/fd/3", O_WRONLY | O_APPEND},
      {"/dev/fd/3", O_RDWR},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.output + (c.flags == O_RDWR ? " read and written" : " appending"));
    const fixture::temp_dir dir;
    const std::string input = dir.file("in.dat");
    const std::string recording = typical_file();
    fixture::write_file(input, recording);
    const run_binary::file_descriptor third(::open(input.c_str(), c.flags));
    ASSERT_GE(third.get(), 0);

    const run_binary::outcome result =
        run_binary::run_converter({input, c.output}, {.descriptors = {{3, third.get()}}});
    EXPECT_EQ(result.err, "gronfel: cannot write '" + c.output + "': it is the input file\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(fixture::read_file(input), recording);
  }
}

// Whether the converter's process has the file open, waiting up to 30 s for it to open it.
bool opens(pid_t pid, const std::string& path) {
  const fs::path process = "/proc/" + std::to_string(pid);
  const fs::path converter = fs::canonical(GRONFEL_BINARY);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code code;
    // Before its exec the child still holds this process's descriptors.
    if (fs::read_symlink(process / "exe", code) == converter) {
      for (const auto& entry : fs::directory_iterator(process / "fd", code)) {
        if (fs::read_symlink(entry.path(), code) == path) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A FIFO given as the output and as the input is the input, though it is written in place.
TEST(same_file_output, a_fifo_that_is_the_input_is_refused) {
  const fixture::temp_dir dir;
  const std::string fifo = dir.file("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader of the test's own lets the run's output open at once where it is not refused.
  const run_binary::file_descriptor kept(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_GE(kept.get(), 0);
  run_binary::file_descriptor writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  ASSERT_GE(writer.get(), 0);
  const std::string recording = typical_file();
  ASSERT_EQ(::write(writer.get(), recording.data(), recording.size()),
            static_cast<ssize_t>(recording.size()));

  run_binary::process child(run_binary::converter_command({fifo, fifo}), {.alarm_seconds = 30});
  // The run's input ends once it has the FIFO open and the writer is gone.
  EXPECT_TRUE(opens(child.pid(), fifo));
  writer.reset();
  const run_binary::outcome result = child.wait();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.err, "gronfel: cannot write '" + fifo + "': it is the input file\n");
  EXPECT_EQ(result.status, 1);
  char byte = 0;
  EXPECT_LE(::read(kept.get(), &byte, 1), 0) << "something was written into the FIFO";
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// Opens the FIFO for writing once a reader has it open; -1 after 30 s without one.
int open_when_read(const std::string& fifo) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const int descriptor = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor >= 0 || errno != ENXIO || std::chrono::steady_clock::now() > deadline) {
      return descriptor;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A run still reading its input has put no table in place: a termination signal ends it by
// that signal, never as a success.
TEST(output_after_signal_while_reading, ends_by_that_signal_with_the_old_output) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const prepared_dir dir(0644);
    const std::string fifo = dir.file("in.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    run_binary::process child(run_binary::converter_command({fifo, dir.output}),
                              {.alarm_seconds = 30});
    const run_binary::file_descriptor writer(open_when_read(fifo));
    ASSERT_GE(writer.get(), 0) << "the run never opened its input";
    const std::string part = typical_file().substr(0, 100);
    ASSERT_EQ(::write(writer.get(), part.data(), part.size()), static_cast<ssize_t>(part.size()));
    ASSERT_EQ(::kill(child.pid(), signal), 0);
    const run_binary::outcome result = child.wait();
    EXPECT_EQ(result.signal, signal);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(fixture::read_file(dir.output), old_content);
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  }
}

}  // namespace
