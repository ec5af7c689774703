// The views of an opened reader: blocks and elements without copies, the header texts and
// numbers, and samples decoded a range at a time straight into the caller's memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "rerun_in_child.hpp"
#include "test_support.hpp"

namespace {

// The name of bytes in memory, which diagnostics show as they show a file's path.
const std::string memory_name = "/memory/input.dat";

std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Runs body on the reader open() gives for the bytes as a file, as bytes in memory (a copy of
// exactly their size, where the sanitizers see any read past their end) and as a caller's
// source; kind names which. The file is gone again when the reader is made: it keeps it open.
void for_each_opened(const std::string& bytes,
                     const std::function<void(gronfel&, const char* kind)>& body) {
  {
    fixture::temp_dir dir;
    fixture::write_file(dir.file("input.dat"), bytes);
    gronfel from_file = gronfel::open(dir.file("input.dat"));
    body(from_file, "file");
  }
  const std::vector<unsigned char> copy(bytes.begin(), bytes.end());
  gronfel from_memory = gronfel::open("input.dat", copy);
  body(from_memory, "memory");
  gronfel from_source = gronfel::open(
      "input.dat", copy.size(), [&copy](std::uint64_t offset, std::span<unsigned char> out) {
        const std::size_t count = std::min<std::size_t>(out.size(), copy.size() - offset);
        std::copy_n(copy.begin() + static_cast<std::ptrdiff_t>(offset), count, out.begin());
        return count;
      });
  body(from_source, "source");
}

const std::vector<std::string> marker_names = [] {
  std::vector<std::string> names;
  for (const auto& [name, key] : test_support::marker_keys) names.push_back(name);
  return names;
}();

std::string text_of(const gronfel::byte_vector& bytes) { return {bytes.begin(), bytes.end()}; }

std::string recording(int code, std::size_t samples) {
  fixture::description desc = fixture::typical(code);
  desc.samples = fixture::generate_samples(code, samples, fixture::signal::damped);
  return fixture::build(desc);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; });
}

TEST(views, show_the_bytes_the_copies_hold) {
  for_each_opened(recording(4, 1000), [](gronfel& reader, const char* kind) {
    const bool from_file = std::string(kind) != "memory";
    for (const std::string& name : marker_names) {
      SCOPED_TRACE(name + ", " + kind);
      const gronfel::byte_vector copy = reader.get_segment_bytes(name);
      const std::span<const unsigned char> view = reader.segment(name);
      EXPECT_EQ(reader.segment_size(name), copy.size());
      const std::vector<std::string> elements = reader.get_segment_elements(name);
      ASSERT_EQ(reader.elements(name).size(), elements.size());
      if (from_file && name == "datas marker") {
        // The key and leading elements, at least the 512 bytes the report shows: no samples.
        const std::string held(view.begin(), view.end());
        EXPECT_EQ(held.size(), 512u);
        EXPECT_EQ(held, text_of(copy).substr(0, 512));
        EXPECT_EQ(reader.elements(name)[3], "");
        EXPECT_EQ(elements[3].size(), 2000u);
        continue;
      }
      EXPECT_EQ(text_of(gronfel::byte_vector(view.begin(), view.end())), text_of(copy));
      for (std::size_t i = 0; i < elements.size(); ++i) {
        EXPECT_EQ(reader.elements(name)[i], elements[i]) << i;
      }
    }
  });
}

TEST(views, of_names_outside_the_table_are_empty) {
  for_each_opened(test_support::typical_file(), [](const gronfel& reader, const char* kind) {
    EXPECT_TRUE(reader.segment("other marker").empty()) << kind;
    EXPECT_EQ(reader.segment_size("other marker"), 0u) << kind;
    EXPECT_TRUE(reader.elements("other marker").empty()) << kind;
  });
}

TEST(views, give_the_header_texts_the_time_axis_and_the_channel) {
  for_each_opened(test_support::typical_file(), [](const gronfel& reader, const char* kind) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(reader.channel_name(), "Pressure_Cyl1");
    EXPECT_EQ(reader.time_unit(), "s");
    EXPECT_EQ(reader.value_unit(), "bar");
    EXPECT_EQ(reader.time_step(), 1e-4);
    EXPECT_EQ(reader.time_origin(), 0.25);
    EXPECT_EQ(reader.type_code(), 4);
    EXPECT_EQ(reader.scaling_factor(), 3.0518509475997192E-04);
    EXPECT_EQ(reader.scaling_offset(), 1.250000000000000E-02);
    EXPECT_EQ(reader.sample_count(), 5u);
    EXPECT_TRUE(reader.sample_values().empty());
  });
}

// The time axis is read only when it is used, so that the values of a file with a bad one can
// still be read.
TEST(views, of_numbers_throw_the_conversion_diagnostics) {
  fixture::description desc = test_support::typical_description();
  fixture::set_element(desc, "|CD", 2, "step");
  fixture::set_element(desc, "|Cb", 11, "");
  const std::string file = fixture::build(desc);
  const gronfel reader = gronfel::open(memory_name, bytes_of(file));
  EXPECT_TRUE(test_support::fails_after_input(
      [&] { reader.time_step(); },
      "stod: element 2 of \"sampl marker\" holds no number: \"step\" (|CD element 2, the time "
      "step)"));
  EXPECT_TRUE(test_support::fails_after_input(
      [&] { reader.time_origin(); },
      "stod: element 11 of \"minma marker\" holds no number: \"\" (|Cb element 11, the time of the "
      "first sample)"));
  std::vector<double> values(5);
  reader.read_values(0, values);
  EXPECT_EQ(values[0], 521 * 3.0518509475997192E-04 + 1.250000000000000E-02);
}

TEST(read_values, decodes_any_range_as_convert_data_does) {
  for (const int code : {3, 4, 5, 6, 7, 8}) {
    const std::size_t count = 300'000;
    for_each_opened(recording(code, count), [&](gronfel& reader, const char* kind) {
      SCOPED_TRACE(std::to_string(code) + ", " + kind);
      std::ostringstream type_code;
      reader.convert_data(type_code);
      const std::vector<double> all(reader.sample_values().begin(), reader.sample_values().end());
      ASSERT_EQ(all.size(), count);
      struct range {
        std::size_t first;
        std::size_t size;
        unsigned threads;
      };
      for (const range r : {range{0, count, 1}, range{0, count, 4}, range{0, count, 0},
                            range{count - 1000, 1000, 1}, range{12345, 200'001, 3},
                            range{count, 0, 1}, range{7, 1, 2}}) {
        std::vector<double> out(r.size);
        reader.read_values(r.first, out, r.threads);
        const std::vector<double> expected(
            all.begin() + static_cast<std::ptrdiff_t>(r.first),
            all.begin() + static_cast<std::ptrdiff_t>(r.first + r.size));
        EXPECT_TRUE(same_bits(out, expected)) << r.first << " " << r.size << " " << r.threads;
      }
    });
  }
}

// Bits no decoded sample has, around the range read, to show a value left unread or written
// outside the range.
constexpr std::uint64_t unread_bits = 0x7ff4dead0000beefull;
constexpr std::size_t guard_values = 64;

bool is_unread(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits == unread_bits;
}

// Ranges of 1 to 8 parts' length and one or a few values over, each read on that many threads
// from a value past the first, give the values one thread reads, and nothing around them.
void expect_every_share_read(gronfel& reader, std::size_t part) {
  double unread = 0;
  std::memcpy(&unread, &unread_bits, sizeof unread);
  constexpr std::uint64_t first = 3;
  std::vector<double> alone(reader.sample_count() - first);
  reader.read_values(first, alone, 1);
  for (unsigned threads = 1; threads <= 8; ++threads) {
    for (const std::size_t over : {std::size_t{0}, std::size_t{1}, std::size_t{threads - 1}}) {
      const std::size_t size = threads * part + over;
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(size) + " values");
      std::vector<double> shared(size + 2 * guard_values, unread);
      reader.read_values(first, std::span<double>(shared).subspan(guard_values, size), threads);
      EXPECT_TRUE(std::all_of(shared.begin(), shared.begin() + guard_values, is_unread));
      EXPECT_TRUE(std::all_of(shared.end() - guard_values, shared.end(), is_unread));
      EXPECT_TRUE(
          std::equal(shared.begin() + guard_values, shared.end() - guard_values, alone.begin(),
                     [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }));
    }
  }
}

TEST(read_values, shares_any_range_among_its_threads) {
  // A part long enough for a thread of its own.
  const std::size_t part = (std::size_t{1} << 17) + 5;
  for_each_opened(recording(4, 8 * part + 10), [&](gronfel& reader, const char* kind) {
    SCOPED_TRACE(kind);
    expect_every_share_read(reader, part);
  });
}

// The system may hand a read fewer bytes than asked, as Linux does past 2 GiB a call: the rest
// is read from where the first part ended.
TEST(read_values, continues_short_reads_where_they_ended) {
  if (!test_support::in_child_with_preload(OUTPUT_SHIM, {"OUTPUT_SHIM_READ_AT_MOST=4093"})) return;
  const std::string file = recording(8, 100'003);
  const gronfel in_memory = gronfel::open(memory_name, bytes_of(file));
  std::vector<double> expected(in_memory.sample_count());
  in_memory.read_values(0, expected);
  const fixture::temp_dir dir;
  fixture::write_file(dir.file("input.dat"), file);
  const gronfel reader = gronfel::open(dir.file("input.dat"));
  ASSERT_EQ(reader.sample_count(), expected.size());
  for (const unsigned threads : {1u, 3u}) {
    std::vector<double> values(expected.size());
    reader.read_values(0, values, threads);
    EXPECT_TRUE(same_bits(values, expected)) << threads << " threads";
  }
}

TEST(read_values, refuses_a_range_beyond_the_samples) {
  fixture::description desc = test_support::typical_description();
  desc.samples.clear();
  const std::string empty = fixture::build(desc);
  std::vector<double> out(2);
  EXPECT_TRUE(test_support::fails_after_input(
      [&] { gronfel::open(memory_name, bytes_of(empty)).read_values(0, out); },
      "values 0 to 2 are not among its 0 samples"));
  const std::string file = test_support::typical_file();
  const gronfel reader = gronfel::open(memory_name, bytes_of(file));
  EXPECT_TRUE(test_support::fails_after_input([&] { reader.read_values(4, out); },
                                              "values 4 to 6 are not among its 5 samples"));
  EXPECT_TRUE(test_support::fails_after_input(
      [&] { reader.read_values(std::numeric_limits<std::uint64_t>::max(), out); },
      "values 18446744073709551615 to 1 are not among its 5 samples"));
}

// The table's time column, row i at i * step + origin, for any range and thread count.
TEST(read_times, gives_the_times_of_any_range_of_rows) {
  const std::size_t count = 300'000;
  for_each_opened(recording(4, count), [&](gronfel& reader, const char* kind) {
    SCOPED_TRACE(kind);
    std::vector<double> all(count);
    reader.read_times(0, all, 1);
    EXPECT_EQ(all[0], reader.time_origin());
    EXPECT_EQ(all[count - 1],
              static_cast<double>(count - 1) * reader.time_step() + reader.time_origin());
    for (const unsigned threads : {1u, 3u, 4u, 0u}) {
      for (const auto& [first, size] : {std::pair<std::size_t, std::size_t>{0, count},
                                        {12345, 200'001},
                                        {count - 1, 1},
                                        {count, 0}}) {
        std::vector<double> out(size);
        reader.read_times(first, out, threads);
        EXPECT_TRUE(
            same_bits(out, std::vector<double>(all.begin() + first, all.begin() + first + size)))
            << first << " " << size << " " << threads;
      }
    }
    std::vector<double> beyond(2);
    try {
      reader.read_times(count - 1, beyond);
      ADD_FAILURE() << "no failure";
    } catch (const gronfel_error& error) {
      EXPECT_TRUE(std::string_view(error.what())
                      .ends_with(": times 299999 to 300001 are not among its 300000 samples"))
          << error.what();
    }
  });
}

TEST(read_times, fails_with_the_time_steps_diagnostic) {
  fixture::description desc = fixture::typical(4);
  desc.samples = fixture::generate_samples(4, 10, fixture::signal::damped);
  fixture::set_element(desc, "|CD", 2, "s");
  const std::string file = fixture::build(desc);
  const gronfel reader = gronfel::open(memory_name, bytes_of(file));
  std::vector<double> out(2);
  std::string expected;
  try {
    static_cast<void>(reader.time_step());
  } catch (const gronfel_error& error) {
    expected = error.what();
  }
  ASSERT_FALSE(expected.empty());
  try {
    reader.read_times(0, out);
    ADD_FAILURE() << "no failure";
  } catch (const gronfel_error& error) {
    EXPECT_EQ(error.what(), expected);
  }
}

// Values decoded or read as the table is written, on any number of threads: the same table, for
// every element type.
TEST(write_data, writes_the_same_table_with_or_without_decoded_values) {
  const fixture::temp_dir dir;
  for (const int code : {3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE("code " + std::to_string(code));
    std::vector<std::string> tables;
    for_each_opened(recording(code, 150'000), [&](gronfel& reader, const char* kind) {
      for (const unsigned threads : {1u, 2u, 0u}) {
        reader.write_data(dir.file(std::string(kind) + "streamed.txt"), 9, 25, threads);
        tables.push_back(fixture::read_file(dir.file(std::string(kind) + "streamed.txt")));
      }
      std::ostringstream type_code;
      reader.convert_data(type_code);
      reader.write_data(dir.file("decoded.txt"), 9, 25);
      tables.push_back(fixture::read_file(dir.file("decoded.txt")));
    });
    ASSERT_EQ(tables.size(), 12u);
    for (const std::string& table : tables) EXPECT_EQ(table, tables.back());
  }
}

}  // namespace
