// The output path after failed, successful and killed runs: content, mode, links, temporaries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "run_binary.hpp"

namespace {

namespace fs = std::filesystem;

const std::string old_content = "an older table\n";

std::string typical_file() {
  fixture::description desc = fixture::typical(4);
  desc.samples = fixture::le_bytes<std::int16_t>({521, 395, 270, 140, 12});
  return fixture::build(desc);
}

// The table of a run into a fresh file, to compare other targets with.
std::string fresh_table(const std::string& input) {
  const fixture::temp_dir dir;
  const run_binary::outcome result = run_binary::run_converter({input, dir.file("fresh.txt")});
  if (result.status != 0) return "conversion failed: " + result.err;
  return fixture::read_file(dir.file("fresh.txt"));
}

// Names in the directory that look like the converter's temporary files.
std::vector<std::string> temporaries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.') && name.find(".gronfel-") != std::string::npos) names.push_back(name);
  }
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

void write_with_mode(const std::string& path, const std::string& bytes, mode_t mode) {
  fixture::write_file(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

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

TEST(output_after_failure, leaves_the_existing_output_and_no_temporary) {
  struct case_type {
    std::string name;
    std::function<void(fixture::description&)> change;
    std::string diagnostic;  // after "gronfel: "; "IN" and "OUT" stand for the paths
    run_binary::options settings = {};
    bool input_missing = false;
  };
  const std::vector<case_type> cases = {
      {"fatal check", [](auto& desc) { fixture::set_element(desc, "|CR", 2, "0"); },
       "IN: ( trafo == 0 && factor == 1.0 && offset == 0.0 ) || ( trafo == 1 && factor != 1.0 && "
       "offset != 0.0 ) (flag 0, factor 0.0003051850947599719, offset 0.0125)"},
      {"time step without a number",
       [](auto& desc) { fixture::set_element(desc, "|CD", 2, "step"); },
       "IN: stod: element 2 of \"sampl marker\" holds no number: \"step\""},
      {"time origin out of range",
       [](auto& desc) { fixture::set_element(desc, "|Cb", 11, "-1e400"); },
       "IN: stod: element 11 of \"minma marker\" is out of range: \"-1e400\""},
      {"input missing",
       [](auto&) {},
       "IN: fin.good() && \"failed to open file\": No such file or directory",
       {},
       true},
      {"file size limit reached while writing",
       [](auto& desc) { desc.samples = fixture::generate_samples(4, 2000, fixture::signal::ramp); },
       "cannot write 'OUT': File too large",
       {.file_size_limit = 4096}},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::temp_dir dir;
    fixture::description desc = fixture::typical(4);
    desc.samples = fixture::le_bytes<std::int16_t>({521, 395, 270, 140, 12});
    c.change(desc);
    const std::string input = dir.file("in.dat");
    const std::string output = dir.file("table.txt");
    if (!c.input_missing) fixture::write_file(input, fixture::build(desc));
    write_with_mode(output, old_content, 0604);

    const run_binary::outcome result = run_binary::run_converter({input, output}, c.settings);
    std::string diagnostic = c.diagnostic;
    if (diagnostic.starts_with("IN: ")) diagnostic.replace(0, 2, input);
    if (const auto at = diagnostic.find("OUT"); at != std::string::npos) {
      diagnostic.replace(at, 3, output);
    }
    expect_failed_and_untouched(result, diagnostic, output, 0604, dir.path());
  }
}

TEST(output_after_failure, read_only_directory_keeps_the_existing_output) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  const fixture::temp_dir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  const std::string input = dir.file("in.dat");
  const std::string output = (locked / "table.txt").string();
  fixture::write_file(input, typical_file());
  write_with_mode(output, old_content, 0644);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);

  const run_binary::outcome result = run_binary::run_converter({input, output});
  ::chmod(locked.c_str(), 0755);
  expect_failed_and_untouched(result, "cannot write '" + output + "': Permission denied", output,
                              0644, locked);
}

TEST(output_after_failure, read_only_file_is_not_replaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write into read-only files";
  const fixture::temp_dir dir;
  const std::string input = dir.file("in.dat");
  const std::string output = dir.file("table.txt");
  fixture::write_file(input, typical_file());
  write_with_mode(output, old_content, 0444);

  const run_binary::outcome result = run_binary::run_converter({input, output});
  expect_failed_and_untouched(result, "cannot write '" + output + "': Permission denied", output,
                              0444, dir.path());
}

TEST(output_after_failure, directory_target_keeps_its_content) {
  const fixture::temp_dir dir;
  const std::string input = dir.file("in.dat");
  const fs::path target = dir.path() / "table";
  fixture::write_file(input, typical_file());
  fs::create_directory(target);
  fixture::write_file((target / "inside.txt").string(), old_content);

  const run_binary::outcome result = run_binary::run_converter({input, target.string()});
  EXPECT_EQ(result.err, "gronfel: cannot write '" + target.string() + "': Is a directory\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(fixture::read_file((target / "inside.txt").string()), old_content);
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(temporaries(target), std::vector<std::string>{});
}

TEST(output_after_failure, missing_directory_creates_nothing) {
  const fixture::temp_dir dir;
  const std::string input = dir.file("in.dat");
  const std::string output = dir.file("missing/table.txt");
  fixture::write_file(input, typical_file());

  const run_binary::outcome result = run_binary::run_converter({input, output});
  EXPECT_EQ(result.err, "gronfel: cannot write '" + output + "': No such file or directory\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

TEST(output_after_success, replaces_the_content_and_keeps_the_mode) {
  const umask_scope mask(022);
  const fixture::temp_dir dir;
  const std::string input = dir.file("in.dat");
  const std::string output = dir.file("table.txt");
  fixture::write_file(input, typical_file());
  write_with_mode(output, old_content + old_content, 0640);

  const run_binary::outcome result = run_binary::run_converter({input, output});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(fixture::read_file(output), fresh_table(input));
  EXPECT_EQ(mode_of(output), 0640u);
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

TEST(output_after_success, new_file_mode_follows_the_umask) {
  struct case_type {
    mode_t mask;
    mode_t mode;
  };
  const std::vector<case_type> cases = {{022, 0644}, {077, 0600}, {027, 0640}, {0, 0666}};
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.mask);
    const umask_scope mask(c.mask);
    const fixture::temp_dir dir;
    const std::string input = dir.file("in.dat");
    const std::string output = dir.file("table.txt");
    fixture::write_file(input, typical_file());

    const run_binary::outcome result = run_binary::run_converter({input, output});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(mode_of(output), c.mode);
  }
}

TEST(output_after_success, symlink_target_replaces_the_file_it_names) {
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

    const run_binary::outcome result = run_binary::run_converter({input, output});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    for (const auto& [link, text] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir.path() / link)) << link;
    }
    EXPECT_EQ(fixture::read_file(named), fresh_table(input));
    if (c.file_exists) {
      EXPECT_EQ(mode_of(named), 0640u);
    }
    EXPECT_EQ(temporaries(dir.path() / "out"), std::vector<std::string>{});
    EXPECT_EQ(temporaries(dir.path() / "real"), std::vector<std::string>{});
  }
}

TEST(output_after_success, dev_null_target_is_written_in_place) {
  const fixture::temp_dir dir;
  const std::string input = dir.file("in.dat");
  fixture::write_file(input, typical_file());

  const run_binary::outcome result = run_binary::run_converter({input, "/dev/null"});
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

TEST(output_after_success, fifo_target_is_written_in_place) {
  const fixture::temp_dir dir;
  const std::string input = dir.file("in.dat");
  const std::string fifo = dir.file("table.fifo");
  fixture::write_file(input, typical_file());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string expected = fresh_table(input);

  fifo_reader reader(fifo);
  const run_binary::outcome result = run_binary::run_converter({input, fifo});
  EXPECT_EQ(reader.finish(), expected);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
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
  const fixture::temp_dir dir;
  const std::string input = dir.file("big.dat");
  const std::string output = dir.file("table.txt");
  fixture::write_generated(input, 4, 5'000'000);
  write_with_mode(output, old_content, 0644);

  run_binary::process child(run_binary::converter_command({input, output}));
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
  ASSERT_TRUE(killed) << "the run was not seen writing its table; status " << result.status;
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(fixture::read_file(output), old_content);
  EXPECT_EQ(mode_of(output), 0644u);
  // The table in progress had no name yet, so nothing is left beside the target either.
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

}  // namespace
