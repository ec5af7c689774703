// The table on any number of threads: the same bytes as a reference built from snprintf for
// every value type, layout and chunk boundary, written in order or at its offsets as the output
// allows, and a failure in any thread ends the write with nothing committed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bytes_reader.hpp"
#include "fixture.hpp"
#include "gronfel/gronfel_error.hpp"
#include "output/output_file.hpp"
#include "private_dev.hpp"
#include "ramp_values.hpp"
#include "run_binary.hpp"
#include "table/block_writes.hpp"
#include "table/row_format.hpp"
#include "table/row_writer.hpp"
#include "table/table_writer.hpp"
#include "test_support.hpp"

namespace {

using gronfel_detail::output_file;
using gronfel_detail::sample_reader;
using gronfel_detail::table_header;
using gronfel_detail::value_span_reader;

const table_header header{"Pressure_Cyl1", "s", "bar"};
constexpr double step = 1e-4;
constexpr double origin = 0.25;
// One, two, three threads and the default of the processors this process may use.
constexpr unsigned thread_counts[] = {1, 2, 3, 0};

// The field rule by its plain reading, numbers from the C library.
void reference_field(std::string& out, const std::string& text, int width, bool second) {
  if (width > 0 && second && text.size() >= static_cast<std::size_t>(width)) out += ' ';
  if (width > 0 && text.size() < static_cast<std::size_t>(width)) {
    out.append(static_cast<std::size_t>(width) - text.size(), ' ');
  }
  out += text;
}

std::string reference_number(double value, int precision) {
  const int digits = precision < 0 ? 6 : precision;
  std::vector<char> text(static_cast<std::size_t>(digits) + 400);
  const int length = std::snprintf(text.data(), text.size(), "%.*f", digits, value);
  return std::string(text.data(), static_cast<std::size_t>(length));
}

std::string reference_table(const std::vector<double>& values, double time_step, double time_origin,
                            int precision, int width) {
  std::string table;
  reference_field(table, "Time", width, false);
  if (width <= 0) table += ',';
  reference_field(table, header.channel_name.data(), width, true);
  table += '\n';
  reference_field(table, std::string(header.time_unit), width, false);
  if (width <= 0) table += ';';
  reference_field(table, std::string(header.value_unit), width, true);
  table += '\n';
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double time = static_cast<double>(std::uint64_t{i}) * time_step + time_origin;
    reference_field(table, reference_number(time, precision), width, false);
    if (width <= 0) table += ',';
    reference_field(table, reference_number(values[i], precision), width, true);
    table += '\n';
  }
  return table;
}

// Compares long tables without gtest's line diff, which takes too long on megabytes: where the
// first difference is, with a little text around it.
testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
  const auto [at, expected_at] =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (at == actual.end() && expected_at == expected.end()) return testing::AssertionSuccess();
  const auto offset = static_cast<std::size_t>(at - actual.begin());
  const std::size_t from = offset < 60 ? 0 : offset - 60;
  return testing::AssertionFailure()
         << "lengths " << actual.size() << " and " << expected.size() << ", first difference at "
         << offset << ":\n  got      \"" << actual.substr(from, 120) << "\"\n  expected \""
         << expected.substr(from, 120) << "\"";
}

void write_to(const std::string& path, const sample_reader& values, int precision, int width,
              unsigned threads, double time_origin = origin) {
  output_file file(path, std::nullopt);
  gronfel_detail::write_table(file, header, values, step, time_origin, precision, width, threads);
  file.commit();
}

std::string written(const sample_reader& values, int precision, int width, unsigned threads,
                    double time_origin = origin) {
  const fixture::temp_dir dir;
  const std::string path = dir.file("table.txt");
  write_to(path, values, precision, width, threads, time_origin);
  return fixture::read_file(path);
}

// Rows per chunk of a layout, to place cases at and around chunk boundaries.
std::uint64_t chunk_rows(int precision, int width) {
  const gronfel_detail::row_format format(precision, width, step, origin);
  return gronfel_detail::plan_rows(format, std::uint64_t{1} << 40, 0).chunk_rows;
}

// The decoded values of generated samples of a type code, 16-bit codes scaled as recordings are.
std::vector<double> decoded(int code, std::size_t count) {
  const std::string bytes = fixture::generate_samples(code, count, fixture::signal::damped);
  const double factor = code <= 4 ? 3.0518509475997192E-04 : 1.0;
  const double offset = code <= 4 ? 1.25E-02 : 0.0;
  std::unique_ptr<sample_reader> reader;
  switch (code) {
    case 3:
      reader = std::make_unique<fixture::bytes_reader<std::uint16_t>>(bytes, factor, offset);
      break;
    case 4:
      reader = std::make_unique<fixture::bytes_reader<std::int16_t>>(bytes, factor, offset);
      break;
    case 5:
      reader = std::make_unique<fixture::bytes_reader<std::uint64_t>>(bytes, factor, offset);
      break;
    case 6:
      reader = std::make_unique<fixture::bytes_reader<std::int64_t>>(bytes, factor, offset);
      break;
    case 7:
      reader = std::make_unique<fixture::bytes_reader<float>>(bytes, factor, offset);
      break;
    default:
      reader = std::make_unique<fixture::bytes_reader<double>>(bytes, factor, offset);
  }
  std::vector<double> values(count);
  reader->read(0, values);
  return values;
}

using fixture::ramp;

struct layout {
  int precision;
  int width;
};
// The converter's own, another column width, a narrow one whose every row overflows, and the
// delimited layout at two precisions.
constexpr layout layouts[] = {{9, 25}, {3, 12}, {9, 1}, {9, 0}, {-1, -3}};

void expect_same_on_every_thread_count(const std::vector<double>& values, int precision, int width,
                                       double time_origin = origin) {
  const std::string expected = reference_table(values, step, time_origin, precision, width);
  const value_span_reader reader(values);
  for (const unsigned threads : thread_counts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    EXPECT_TRUE(same_text(written(reader, precision, width, threads, time_origin), expected));
  }
}

TEST(table_threads, writes_the_reference_bytes_for_every_value_type_and_layout) {
  for (const int code : {3, 4, 5, 6, 7, 8}) {
    const std::vector<double> values =
        decoded(code, static_cast<std::size_t>(2 * chunk_rows(9, 25) + 7));
    for (const layout& l : layouts) {
      SCOPED_TRACE("code " + std::to_string(code) + ", precision " + std::to_string(l.precision) +
                   ", width " + std::to_string(l.width));
      expect_same_on_every_thread_count(values, l.precision, l.width);
    }
  }
}

TEST(table_threads, writes_the_reference_bytes_at_and_around_chunk_boundaries) {
  for (const layout& l : layouts) {
    const std::uint64_t chunk = chunk_rows(l.precision, l.width);
    for (const std::uint64_t rows :
         {std::uint64_t{0}, std::uint64_t{1}, chunk - 1, chunk, chunk + 1, 3 * chunk}) {
      SCOPED_TRACE("width " + std::to_string(l.width) + ", rows " + std::to_string(rows));
      expect_same_on_every_thread_count(ramp(static_cast<std::size_t>(rows)), l.precision, l.width);
    }
  }
}

// Rows are one length only while every number is shorter than its field: a longer row anywhere
// moves every row after it.
TEST(table_threads, writes_rows_of_unequal_length_in_place) {
  const std::size_t chunk = static_cast<std::size_t>(chunk_rows(9, 25));
  struct long_row_case {
    std::string what;
    std::vector<std::size_t> rows;
    double value;
  };
  const long_row_case cases[] = {
      {"1e14 in the middle of the second chunk", {chunk + chunk / 2}, 1e14},
      {"-1e13 fills the field exactly", {chunk + 3}, -1e13},
      {"the first row", {0}, 123456789012345.0},
      {"the last row", {3 * chunk + 4}, 1e300},
      {"one in each chunk", {5, chunk + 5, 2 * chunk + 5, 3 * chunk + 1}, -2e15},
      {"infinities and nan stay short",
       {chunk, 2 * chunk},
       std::numeric_limits<double>::infinity()},
  };
  for (const long_row_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> values = ramp(3 * chunk + 5);
    for (const std::size_t row : c.rows) values[row] = c.value;
    expect_same_on_every_thread_count(values, 9, 25);
    expect_same_on_every_thread_count(values, 9, 0);
  }
}

// The longest text of a number at a precision: -DBL_MAX, with 309 integer digits.
constexpr double widest = -std::numeric_limits<double>::max();

// Numbers whose texts at nine decimals are 24, 25 and 26 bytes: shorter than the converter's
// field, as long and longer.
constexpr double field_lengths[] = {-1234567890123.0, -12345678901234.0, -123456789012345.0};

// A row formatted with just its room left before the limit writes nothing at or past it,
// whatever the width of its two numbers.
TEST(row_format, a_row_at_its_widest_stays_within_its_room) {
  const double values[] = {
      widest, -widest, field_lengths[0], field_lengths[1], field_lengths[2], 1e308, -0.0, 0.25};
  for (const layout& l : {layout{9, 25}, layout{3, 12}, layout{9, 1}, layout{9, 0}, layout{-1, -3},
                          layout{19, 25}, layout{0, 40}, layout{9, 400}}) {
    for (const double time_origin : {origin, widest}) {
      const gronfel_detail::row_format format(l.precision, l.width, step, time_origin);
      for (const double value : values) {
        SCOPED_TRACE("precision " + std::to_string(l.precision) + ", width " +
                     std::to_string(l.width) + ", origin " + std::to_string(time_origin) +
                     ", value " + std::to_string(value));
        constexpr std::size_t guard = 64;
        std::vector<char> buffer(format.row_room() + guard, '#');
        char* out = buffer.data();
        const char* const limit = buffer.data() + format.row_room();
        EXPECT_EQ(format.format(std::span<const double>(&value, 1), 0, out, limit), 1u);
        EXPECT_LE(out, limit);
        EXPECT_EQ(std::string(limit, guard), std::string(guard, '#'));
        const std::string row(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
        const std::string table = reference_table({value}, step, time_origin, l.precision, l.width);
        EXPECT_TRUE(table.ends_with("\n" + row)) << row;
      }
    }
  }
}

// Rows of every length up to the widest, at and around the chunks' borders, so that the
// sanitizers see any write past a buffer.
TEST(table_threads, writes_rows_at_their_widest_at_and_around_chunk_boundaries) {
  for (const layout& l : {layout{9, 25}, layout{9, 0}}) {
    SCOPED_TRACE("width " + std::to_string(l.width));
    const std::size_t chunk = static_cast<std::size_t>(chunk_rows(l.precision, l.width));
    std::vector<double> values(3 * chunk + 3);
    for (std::size_t row = 0; row < values.size(); ++row) values[row] = field_lengths[row % 3];
    for (const std::size_t row : {chunk - 1, chunk, chunk + 1, 2 * chunk, values.size() - 1}) {
      values[row] = row % 2 == 0 ? widest : -widest;
    }
    expect_same_on_every_thread_count(values, l.precision, l.width);
    // Every time at its widest too.
    expect_same_on_every_thread_count({widest, field_lengths[1], -widest, 0.5}, l.precision,
                                      l.width, widest);
  }
}

// A chunk whose text outgrows its buffer is written in pieces, in order.
TEST(table_threads, writes_chunks_longer_than_their_buffer) {
  const std::size_t chunk = static_cast<std::size_t>(chunk_rows(9, 25));
  std::vector<double> values = ramp(3 * chunk + 2);
  for (std::size_t row = chunk; row < 2 * chunk; ++row)
    values[row] = -1e20 - static_cast<double>(row);
  expect_same_on_every_thread_count(values, 9, 25);
  expect_same_on_every_thread_count(values, 9, 0);
}

TEST(table_threads, writes_times_that_outgrow_the_field) {
  const std::size_t rows = static_cast<std::size_t>(2 * chunk_rows(9, 25) + 9);
  // The time column reaches 10^13 part way through the table, and starts beyond it.
  expect_same_on_every_thread_count(ramp(rows), 9, 25, 1e13 - static_cast<double>(rows) * step / 2);
  expect_same_on_every_thread_count(ramp(rows), 9, 25, -1e14);
}

// A descriptor of the pipe's write end, drained on a thread so that a large table never blocks.
class drained_pipe {
 public:
  drained_pipe() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    read_end = ends[0];
    write_end = ends[1];
    drainer = std::thread([this] {
      char buffer[65536];
      for (ssize_t got; (got = ::read(read_end, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
      }
    });
  }
  ~drained_pipe() {
    close_write_end();
    if (drainer.joinable()) drainer.join();
    ::close(read_end);
  }
  int descriptor() const noexcept { return write_end; }
  std::string finish() {
    close_write_end();
    drainer.join();
    return text;
  }

 private:
  void close_write_end() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  int read_end = -1;
  int write_end = -1;
  std::string text;
  std::thread drainer;
};

std::string descriptor_path(int descriptor) { return "/dev/fd/" + std::to_string(descriptor); }

TEST(table_threads, writes_pipes_and_append_descriptors_in_order) {
  if (const auto reason = test_support::private_dev()) GTEST_SKIP() << *reason;
  const std::vector<double> values = ramp(static_cast<std::size_t>(3 * chunk_rows(9, 25) + 1));
  const value_span_reader reader(values);
  for (const layout& l : layouts) {
    const std::string expected = reference_table(values, step, origin, l.precision, l.width);
    for (const unsigned threads : thread_counts) {
      SCOPED_TRACE("width " + std::to_string(l.width) + ", threads " + std::to_string(threads));
      {
        drained_pipe pipe;
        output_file file(descriptor_path(pipe.descriptor()), std::nullopt);
        EXPECT_FALSE(file.positional());
        gronfel_detail::write_table(file, header, reader, step, origin, l.precision, l.width,
                                    threads);
        file.commit();
        EXPECT_TRUE(same_text(pipe.finish(), expected));
      }
      const fixture::temp_dir dir;
      const std::string path = dir.file("log.txt");
      fixture::write_file(path, "earlier lines\n");
      const int appending = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(appending, 0);
      {
        output_file file(descriptor_path(appending), std::nullopt);
        EXPECT_FALSE(file.positional());
        gronfel_detail::write_table(file, header, reader, step, origin, l.precision, l.width,
                                    threads);
        file.commit();
      }
      ::close(appending);
      EXPECT_TRUE(same_text(fixture::read_file(path), "earlier lines\n" + expected));
    }
  }
}

TEST(table_threads, writes_a_device_in_order) {
  if (const auto reason = test_support::private_dev()) GTEST_SKIP() << *reason;
  const std::vector<double> values = ramp(static_cast<std::size_t>(2 * chunk_rows(9, 25) + 3));
  const value_span_reader reader(values);
  output_file file("/dev/null", std::nullopt);
  EXPECT_FALSE(file.positional());
  gronfel_detail::write_table(file, header, reader, step, origin, 9, 25, 4);
  file.commit();
}

TEST(table_threads, writes_standard_output_in_order) {
  if (const auto reason = test_support::private_dev()) GTEST_SKIP() << *reason;
  const std::vector<double> values = ramp(static_cast<std::size_t>(2 * chunk_rows(9, 25) + 3));
  const value_span_reader reader(values);
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  std::string table;
  {
    drained_pipe pipe;
    ASSERT_EQ(::dup2(pipe.descriptor(), 1), 1);
    try {
      output_file file("/dev/stdout", std::nullopt);
      gronfel_detail::write_table(file, header, reader, step, origin, 9, 25, 0);
      file.commit();
    } catch (...) {
      ::dup2(saved, 1);
      throw;
    }
    ::dup2(saved, 1);
    table = pipe.finish();
  }
  ::close(saved);
  EXPECT_TRUE(same_text(table, reference_table(values, step, origin, 9, 25)));
}

TEST(table_threads, writes_new_and_replaced_regular_files_at_their_offsets) {
  const std::vector<double> values = ramp(static_cast<std::size_t>(2 * chunk_rows(9, 25) + 3));
  const value_span_reader reader(values);
  const fixture::temp_dir dir;
  const std::string path = dir.file("table.txt");
  for (const std::string& before : {std::string(), std::string(50'000'000, 'x')}) {
    SCOPED_TRACE(before.empty() ? "new file" : "replaces a longer file");
    if (!before.empty()) fixture::write_file(path, before);
    output_file file(path, std::nullopt);
    EXPECT_TRUE(file.positional());
    gronfel_detail::write_table(file, header, reader, step, origin, 9, 25, 4);
    file.commit();
    EXPECT_TRUE(same_text(fixture::read_file(path), reference_table(values, step, origin, 9, 25)));
  }
}

// Throws when asked for a chunk that holds the given row, from whichever thread asks.
class failing_reader final : public sample_reader {
 public:
  failing_reader(std::span<const double> values, std::uint64_t failing_row)
      : values(values), failing_row(failing_row) {}
  std::uint64_t count() const override { return values.count(); }
  void read(std::uint64_t first, std::span<double> out) const override {
    if (first <= failing_row && failing_row < first + out.size()) {
      throw gronfel_error("input.dat: the samples cannot be read");
    }
    values.read(first, out);
  }

 private:
  value_span_reader values;
  std::uint64_t failing_row;
};

std::size_t thread_count_now() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

// A joined thread leaves the task list a moment after join returns; one still running never.
std::size_t thread_count_settled(std::size_t expected) {
  std::size_t count = thread_count_now();
  for (int attempt = 0; attempt < 200 && count != expected; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = thread_count_now();
  }
  return count;
}

TEST(table_threads, a_failing_read_ends_the_write_with_nothing_committed) {
  const std::uint64_t chunk = chunk_rows(9, 25);
  const std::vector<double> values = ramp(static_cast<std::size_t>(8 * chunk));
  const std::size_t threads_before = thread_count_now();
  for (const layout& l : {layout{9, 25}, layout{9, 0}}) {
    for (const std::uint64_t failing : {std::uint64_t{0}, 5 * chunk + 1, 8 * chunk - 1}) {
      for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE("width " + std::to_string(l.width) + ", row " + std::to_string(failing) +
                     ", threads " + std::to_string(threads));
        const failing_reader reader(values, failing);
        const fixture::temp_dir dir;
        const std::string fresh = dir.file("fresh.txt");
        const std::string existing = dir.file("existing.txt");
        fixture::write_file(existing, "old table\n");
        for (const std::string& path : {fresh, existing}) {
          try {
            write_to(path, reader, l.precision, l.width, threads);
            ADD_FAILURE() << "no failure for " << path;
          } catch (const gronfel_error& error) {
            EXPECT_STREQ(error.what(), "input.dat: the samples cannot be read");
          }
        }
        EXPECT_EQ(fixture::read_file(existing), "old table\n");
        EXPECT_EQ(test_support::entries(dir.path()), std::set<std::string>{"existing.txt"});
        EXPECT_EQ(thread_count_settled(threads_before), threads_before);
      }
    }
  }
}

// Fails the reads of two chunks on two threads, the second only after the first has failed.
class failing_twice final : public sample_reader {
 public:
  failing_twice(std::span<const double> values, std::uint64_t first_row, std::uint64_t second_row)
      : values(values), first_row(first_row), second_row(second_row) {}
  std::uint64_t count() const override { return values.count(); }
  void read(std::uint64_t first, std::span<double> out) const override {
    const auto holds = [&](std::uint64_t row) { return first <= row && row < first + out.size(); };
    if (holds(first_row)) {
      // Once the other thread is reading, so that its failure is certain to come.
      wait_for(second_started);
      announce(first_failed);
      throw gronfel_error("the first failure");
    }
    if (holds(second_row)) {
      announce(second_started);
      wait_for(first_failed);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      throw gronfel_error("a later failure");
    }
    values.read(first, out);
  }

 private:
  void announce(bool& flag) const {
    {
      const std::lock_guard lock(mutex);
      flag = true;
    }
    changed.notify_all();
  }
  // Gives up after a while, where one thread reads both chunks.
  void wait_for(const bool& flag) const {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(2), [&] { return flag; });
  }

  value_span_reader values;
  std::uint64_t first_row;
  std::uint64_t second_row;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  mutable bool second_started = false;
  mutable bool first_failed = false;
};

TEST(table_threads, the_first_failure_of_any_thread_ends_the_write) {
  for (const layout& l : {layout{9, 25}, layout{9, 0}}) {
    SCOPED_TRACE("width " + std::to_string(l.width));
    const std::uint64_t chunk = chunk_rows(l.precision, l.width);
    const std::vector<double> values = ramp(static_cast<std::size_t>(4 * chunk));
    const failing_twice reader(values, 1, chunk + 1);
    const fixture::temp_dir dir;
    try {
      write_to(dir.file("table.txt"), reader, l.precision, l.width, 4);
      ADD_FAILURE() << "no failure";
    } catch (const gronfel_error& error) {
      EXPECT_STREQ(error.what(), "the first failure");
    }
  }
}

// A file size limit makes one write short and the next fail, on whichever thread writes there.
TEST(table_threads, a_failing_write_ends_the_write_with_its_diagnostic) {
  const std::vector<double> values = ramp(static_cast<std::size_t>(8 * chunk_rows(9, 25)));
  const value_span_reader reader(values);
  for (const layout& l : {layout{9, 25}, layout{9, 0}}) {
    SCOPED_TRACE("width " + std::to_string(l.width));
    const fixture::temp_dir dir;
    const std::string existing = dir.file("existing.txt");
    fixture::write_file(existing, "old table\n");
    const run_binary::outcome child = run_binary::in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{3'000'000, 3'000'000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      try {
        write_to(existing, reader, l.precision, l.width, 4);
      } catch (const gronfel_error& error) {
        return std::string(error.what());
      }
      return std::string("no failure");
    });
    EXPECT_EQ(child.status, 0);
    const std::string& message = child.out;
    EXPECT_EQ(message, "cannot write '" + existing + "': File too large");
    EXPECT_EQ(fixture::read_file(existing), "old table\n");
    EXPECT_EQ(test_support::entries(dir.path()), std::set<std::string>{"existing.txt"});
  }
}

// Notes, on each read, whether the reading thread holds termination signals back.
class mask_probe final : public sample_reader {
 public:
  explicit mask_probe(std::span<const double> values) : values(values) {}
  std::uint64_t count() const override { return values.count(); }
  void read(std::uint64_t first, std::span<double> out) const override {
    values.read(first, out);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    const bool blocked = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 &&
                         sigismember(&mask, SIGHUP) == 1 && sigismember(&mask, SIGUSR1) == 1 &&
                         sigismember(&mask, SIGSEGV) == 0 && sigismember(&mask, SIGBUS) == 0;
    const std::lock_guard lock(mutex);
    (::gettid() == ::getpid() ? main_thread : helpers).push_back(blocked);
    // Gives the other threads time to take chunks of their own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  mutable std::mutex mutex;
  mutable std::vector<bool> main_thread;
  mutable std::vector<bool> helpers;

 private:
  value_span_reader values;
};

// The program's handler, which removes the temporary file, runs on the main thread: helpers
// hold back every signal not caused by the thread itself.
TEST(table_threads, leaves_termination_signals_to_the_main_thread) {
  const std::vector<double> values = ramp(static_cast<std::size_t>(40 * chunk_rows(9, 25)));
  for (const layout& l : {layout{9, 25}, layout{9, 0}}) {
    SCOPED_TRACE("width " + std::to_string(l.width));
    const mask_probe probe(values);
    const fixture::temp_dir dir;
    write_to(dir.file("table.txt"), probe, l.precision, l.width, 4);
    EXPECT_FALSE(probe.helpers.empty());
    EXPECT_EQ(std::count(probe.helpers.begin(), probe.helpers.end(), false), 0);
    EXPECT_EQ(std::count(probe.main_thread.begin(), probe.main_thread.end(), true), 0);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGTERM), 0);
  }
}

// Writes that take only part of their bytes are continued, never repeated or left with a gap,
// into a regular file (at offsets) and into a pipe (in order).
TEST(table_threads, continues_short_writes) {
  if (const auto reason = test_support::private_dev()) GTEST_SKIP() << *reason;
  fixture::description desc = fixture::typical(4);
  desc.samples = fixture::generate_samples(4, 3 * chunk_rows(9, 25) + 11, fixture::signal::damped);
  const fixture::temp_dir dir;
  const std::string input = dir.file("input.dat");
  fixture::write_file(input, fixture::build(desc));
  const run_binary::outcome plain = run_binary::run_converter({input, dir.file("plain.txt")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string table = fixture::read_file(dir.file("plain.txt"));
  const run_binary::options shim{.preload = SHORT_WRITE_SHIM};
  const run_binary::outcome to_file =
      run_binary::run_converter({input, dir.file("short.txt")}, shim);
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_TRUE(same_text(fixture::read_file(dir.file("short.txt")), table));
  const run_binary::outcome to_pipe = run_binary::run_converter({input, "/dev/stdout"}, shim);
  EXPECT_EQ(to_pipe.status, 0) << to_pipe.err;
  ASSERT_GE(to_pipe.out.size(), table.size());
  EXPECT_TRUE(same_text(to_pipe.out.substr(to_pipe.out.size() - table.size()), table));
}

// Writes as the write log notes them: where each lands and how long it is.
struct logged_write {
  std::uint64_t offset;
  std::uint64_t size;
};

// The table of `rows` ramp values (with `changes` made) that table_writes writes to `target` on
// `threads` threads, and the writes it made there.
std::vector<logged_write> logged_writes(const std::string& target, std::uint64_t rows,
                                        unsigned threads, const layout& l, std::size_t name_length,
                                        const std::vector<std::string>& changes = {}) {
  const fixture::temp_dir dir;
  const std::string log = dir.file("writes.log");
  std::vector<std::string> command = {TABLE_WRITES,
                                      target,
                                      std::to_string(rows),
                                      std::to_string(threads),
                                      std::to_string(l.precision),
                                      std::to_string(l.width),
                                      std::to_string(name_length)};
  command.insert(command.end(), changes.begin(), changes.end());
  const run_binary::outcome result =
      run_binary::process(command, {.environment = {"WRITE_LOG=" + log}, .preload = WRITE_LOG_SHIM})
          .wait();
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<logged_write> writes;
  std::istringstream lines(std::filesystem::exists(log) ? fixture::read_file(log) : "");
  for (logged_write write{}; lines >> write.offset >> write.size;) writes.push_back(write);
  return writes;
}

// Whether every write but the one at `start` starts on a block boundary, every one but the one
// that ends at `end` ends on one, none crosses one and, where each byte is written `once`, they
// tile start .. end.
testing::AssertionResult aligned(std::vector<logged_write> writes, std::uint64_t start,
                                 std::uint64_t end, bool once) {
  constexpr std::uint64_t block = gronfel_detail::block_bytes;
  std::sort(writes.begin(), writes.end(),
            [](const logged_write& a, const logged_write& b) { return a.offset < b.offset; });
  std::uint64_t covered = start;
  for (const logged_write& write : writes) {
    const std::uint64_t write_end = write.offset + write.size;
    const bool starts = write.offset == start || write.offset % block == 0;
    const bool ends = write_end == end || write_end % block == 0;
    const bool within = write.offset / block == (write_end - 1) / block;
    if (!starts || !ends || !within || write.offset < start || write_end > end ||
        (once && write.offset != covered)) {
      return testing::AssertionFailure()
             << "write of " << write.size << " bytes at " << write.offset << " in a table from "
             << start << " to " << end << ", " << writes.size() << " writes";
    }
    covered = std::max(covered, write_end);
  }
  if (covered != end) return testing::AssertionFailure() << "written up to " << covered;
  return testing::AssertionSuccess();
}

// A reference table and where each of its rows ends.
struct reference_rows {
  std::string text;
  std::vector<std::size_t> ends;  // ends[r]: the length of the table of r rows
};

reference_rows reference_with_ends(const std::vector<double>& values, int precision, int width,
                                   const std::string& name) {
  reference_rows reference;
  std::string& table = reference.text;
  reference_field(table, "Time", width, false);
  if (width <= 0) table += ',';
  reference_field(table, name, width, true);
  table += '\n';
  reference_field(table, "s", width, false);
  if (width <= 0) table += ';';
  reference_field(table, "bar", width, true);
  table += '\n';
  reference.ends.push_back(table.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double time = static_cast<double>(std::uint64_t{i}) * step + origin;
    reference_field(table, reference_number(time, precision), width, false);
    if (width <= 0) table += ',';
    reference_field(table, reference_number(values[i], precision), width, true);
    table += '\n';
    reference.ends.push_back(table.size());
  }
  return reference;
}

// The row counts whose tables end just before, on and just after each of the first blocks'
// boundaries, and one of three and a half blocks; the reference reaches beyond that.
std::vector<std::uint64_t> rows_around_boundaries(const reference_rows& reference) {
  constexpr std::uint64_t block = gronfel_detail::block_bytes;
  const auto rows_to = [&](std::uint64_t length) {
    const auto past = std::lower_bound(reference.ends.begin(), reference.ends.end(), length);
    EXPECT_NE(past, reference.ends.end()) << "a reference too short for " << length << " bytes";
    return static_cast<std::uint64_t>(past - reference.ends.begin());
  };
  std::vector<std::uint64_t> counts = {0, 1};
  for (const std::uint64_t boundary : {block, 2 * block}) {
    const std::uint64_t rows = rows_to(boundary);
    counts.insert(counts.end(), {rows - 1, rows, rows + 1});
  }
  counts.push_back(rows_to(7 * block / 2));
  return counts;
}

// Every case on 1, 2, 3 and 4 threads, each count a case of its own, and on 8, whose writes in
// order run on four.
class aligned_writes : public testing::TestWithParam<unsigned> {};

INSTANTIATE_TEST_SUITE_P(threads, aligned_writes, testing::Values(1u, 2u, 3u, 4u, 8u));

// The reference of a few blocks of ramp values, made once for all thread counts.
const reference_rows& blocks_of_reference(const layout& l, std::size_t name_length) {
  static std::map<std::tuple<int, int, std::size_t>, reference_rows> made;
  const auto key = std::tuple(l.precision, l.width, name_length);
  if (const auto found = made.find(key); found != made.end()) return found->second;
  // Rows of the layout are at least this long.
  const std::size_t shortest_row = l.width > 0 ? 2 * static_cast<std::size_t>(l.width) + 1 : 24;
  return made[key] = reference_with_ends(ramp(4 * gronfel_detail::block_bytes / shortest_row),
                                         l.precision, l.width, std::string(name_length, 'P'));
}

void expect_aligned_tables(const layout& l, std::size_t name_length, unsigned threads) {
  const reference_rows& reference = blocks_of_reference(l, name_length);
  for (const std::uint64_t rows : rows_around_boundaries(reference)) {
    const std::string expected = reference.text.substr(0, reference.ends[rows]);
    {
      SCOPED_TRACE("rows " + std::to_string(rows));
      const fixture::temp_dir dir;
      const std::string path = dir.file("table.txt");
      const std::vector<logged_write> writes = logged_writes(path, rows, threads, l, name_length);
      EXPECT_TRUE(aligned(writes, 0, expected.size(), true));
      EXPECT_TRUE(same_text(fixture::read_file(path), expected));
    }
  }
}

// Each block of the column layout is written at its offset: after a header of 102 bytes, rows
// cross every boundary; after one of 118, the first boundary falls between two rows.
TEST_P(aligned_writes, write_blocks_at_their_offsets_at_and_around_every_boundary) {
  expect_aligned_tables({9, 25}, 3, GetParam());
}

TEST_P(aligned_writes, write_blocks_at_their_offsets_with_a_boundary_between_rows) {
  expect_aligned_tables({9, 25}, 40, GetParam());
}

TEST_P(aligned_writes, write_chunks_in_order_at_and_around_every_boundary) {
  expect_aligned_tables({9, 0}, 3, GetParam());
}

// A header longer than a block is written in blocks of its own, the rows after its end.
TEST_P(aligned_writes, write_a_long_header_in_blocks) {
  const std::size_t name_length = 3 * gronfel_detail::block_bytes / 2;
  for (const layout& l : {layout{9, 25}, layout{9, 0}}) {
    const reference_rows reference =
        reference_with_ends(ramp(30'000), l.precision, l.width, std::string(name_length, 'P'));
    {
      const unsigned threads = GetParam();
      SCOPED_TRACE("width " + std::to_string(l.width));
      const fixture::temp_dir dir;
      const std::string path = dir.file("table.txt");
      const std::vector<logged_write> writes = logged_writes(path, 30'000, threads, l, name_length);
      EXPECT_TRUE(aligned(writes, 0, reference.text.size(), true));
      EXPECT_TRUE(same_text(fixture::read_file(path), reference.text));
    }
  }
}

// `>>` leaves the file's end anywhere: the first write ends on the first boundary after it.
TEST_P(aligned_writes, append_from_an_unaligned_end) {
  const std::string earlier(1000, 'x');
  const std::uint64_t rows = 2 * gronfel_detail::block_bytes / 40;
  for (const layout& l : {layout{9, 25}, layout{9, 0}}) {
    const std::string expected = reference_with_ends(ramp(rows), l.precision, l.width, "PPP").text;
    {
      const unsigned threads = GetParam();
      SCOPED_TRACE("width " + std::to_string(l.width));
      const fixture::temp_dir dir;
      const std::string path = dir.file("log.txt");
      fixture::write_file(path, earlier);
      const std::vector<logged_write> writes = logged_writes("append:" + path, rows, threads, l, 3);
      EXPECT_TRUE(aligned(writes, earlier.size(), earlier.size() + expected.size(), true));
      EXPECT_TRUE(same_text(fixture::read_file(path), earlier + expected));
    }
  }
}

// Rows longer than the column length move every row after them; a row longer than a chunk's
// buffer was made for is written in pieces. Blocks written at their offsets before the long row
// is found may be written again, in order.
TEST_P(aligned_writes, stay_aligned_after_rows_of_another_length) {
  const std::uint64_t rows = 3 * gronfel_detail::block_bytes / 50;
  const std::uint64_t second_block = gronfel_detail::block_bytes / 51 + 7;
  std::vector<double> values = ramp(rows);
  std::vector<std::string> changes;
  for (std::uint64_t row = second_block; row < second_block + 3000; ++row) {
    values[row] = -1e20 - static_cast<double>(row);
    changes.push_back(std::to_string(row) + "=" + reference_number(values[row], 9));
  }
  for (const layout& l : {layout{9, 25}, layout{9, 0}}) {
    const std::string expected = reference_with_ends(values, l.precision, l.width, "PPP").text;
    {
      const unsigned threads = GetParam();
      SCOPED_TRACE("width " + std::to_string(l.width));
      const fixture::temp_dir dir;
      const std::string path = dir.file("table.txt");
      const std::vector<logged_write> writes = logged_writes(path, rows, threads, l, 3, changes);
      EXPECT_TRUE(aligned(writes, 0, expected.size(), l.width <= 0));
      EXPECT_TRUE(same_text(fixture::read_file(path), expected));
    }
  }
}

#if defined(__GLIBC__)
// Measures the heap in use each time a chunk is read, while the writer holds its buffers.
class heap_probe final : public sample_reader {
 public:
  explicit heap_probe(std::span<const double> values) : values(values), base(in_use()) {}
  std::uint64_t count() const override { return values.count(); }
  void read(std::uint64_t first, std::span<double> out) const override {
    values.read(first, out);
    const std::uint64_t now = in_use();
    std::uint64_t seen = peak;
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  std::uint64_t most_held() const { return peak > base ? peak - base : 0; }

 private:
  static std::uint64_t in_use() {
    const struct mallinfo2 heap = ::mallinfo2();
    return heap.uordblks + heap.hblkhd;
  }
  value_span_reader values;
  std::uint64_t base;
  mutable std::atomic<std::uint64_t> peak{0};
};

TEST(table_threads, holds_no_more_memory_than_it_reports) {
  if (test_support::address_sanitizer)
    GTEST_SKIP() << "the sanitizers' allocator keeps no malloc figures";
  const std::vector<double> values = ramp(static_cast<std::size_t>(20 * chunk_rows(9, 25)));
  for (const layout& l : layouts) {
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE("width " + std::to_string(l.width) + ", threads " + std::to_string(threads));
      const fixture::temp_dir dir;
      const heap_probe probe(values);
      write_to(dir.file("table.txt"), probe, l.precision, l.width, threads);
      EXPECT_GT(probe.most_held(), 0u);
      EXPECT_LE(probe.most_held(),
                gronfel_detail::table_writer_bytes(threads, l.precision, l.width,
                                                   gronfel_detail::header_length(header, l.width)));
    }
  }
}
#endif

}  // namespace
