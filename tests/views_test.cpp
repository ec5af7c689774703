// The reader's views: blocks and elements without copies, the channel read without decoding,
// and samples decoded a range at a time straight into the caller's memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "reader_of.hpp"
#include "samples/sample_reader.hpp"
#include "test_support.hpp"

namespace {

using namespace stage_test;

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
  for_each_input(recording(4, 1000), [](gronfel& reader, const char* kind) {
    reader.find_markers();
    reader.split_segments();
    const bool from_file = std::string(kind) == "file";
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
  for_each_input(test_support::typical_file(), [](gronfel& reader, const char* kind) {
    reader.find_markers();
    reader.split_segments();
    EXPECT_TRUE(reader.segment("other marker").empty()) << kind;
    EXPECT_EQ(reader.segment_size("other marker"), 0u) << kind;
    EXPECT_TRUE(reader.elements("other marker").empty()) << kind;
  });
}

TEST(views, give_the_header_texts_and_the_time_axis) {
  for_each_input(test_support::typical_file(), [](gronfel& reader, const char* kind) {
    SCOPED_TRACE(kind);
    reader.find_markers();
    reader.split_segments();
    EXPECT_EQ(reader.channel_name(), "Pressure_Cyl1");
    EXPECT_EQ(reader.time_unit(), "s");
    EXPECT_EQ(reader.value_unit(), "bar");
    EXPECT_EQ(reader.time_step(), 1e-4);
    EXPECT_EQ(reader.time_origin(), 0.25);
    EXPECT_EQ(reader.type_code(), 4);
  });
}

TEST(views, of_numbers_throw_the_conversion_diagnostics) {
  fixture::description desc = test_support::typical_description();
  fixture::set_element(desc, "|CD", 2, "step");
  fixture::set_element(desc, "|Cb", 11, "");
  fixture::set_element(desc, "|CP", 4, "99999999999");
  const gronfel reader = split_reader(fixture::build(desc));
  EXPECT_TRUE(test_support::fails_after_input(
      [&] { reader.time_step(); },
      "stod: element 2 of \"sampl marker\" holds no number: \"step\" (|CD element 2, the time "
      "step)"));
  EXPECT_TRUE(test_support::fails_after_input(
      [&] { reader.time_origin(); },
      "stod: element 11 of \"minma marker\" holds no number: \"\" (|Cb element 11, the time of the "
      "first sample)"));
  EXPECT_TRUE(test_support::fails_after_input(
      [&] { reader.type_code(); },
      "stoi: element 4 of \"datyp marker\" is out of range: \"99999999999\" (|CP element 4, the "
      "element type code): a whole number from -2147483648 to 2147483647 is needed"));
}

// The type code is read on its own, so that a program reports it before a bad scaling fails.
TEST(read_channel, comes_after_the_type_code_and_decodes_nothing) {
  fixture::description desc = test_support::typical_description();
  fixture::set_element(desc, "|CR", 3, "x");
  gronfel bad_factor = split_reader(fixture::build(desc));
  EXPECT_EQ(bad_factor.read_element_type(), 4);
  EXPECT_TRUE(test_support::fails_after_input(
      [&] { bad_factor.read_channel(); },
      "stod: element 3 of \"punit marker\" holds no number: \"x\" (|CR element 3, the scaling "
      "factor)"));
  EXPECT_EQ(bad_factor.sample_count(), 0u);

  gronfel reader = split_reader(test_support::typical_file());
  EXPECT_EQ(reader.sample_count(), 0u);
  EXPECT_EQ(reader.samples().count(), 0u);
  reader.read_channel();
  EXPECT_EQ(reader.sample_count(), 5u);
  EXPECT_EQ(reader.samples().count(), 5u);
  EXPECT_TRUE(reader.sample_values().empty());
}

TEST(read_values, decodes_any_range_as_convert_data_does) {
  for (const int code : {3, 4, 5, 6, 7, 8}) {
    const std::size_t count = 300'000;
    for_each_input(recording(code, count), [&](gronfel& reader, const char* kind) {
      SCOPED_TRACE(std::to_string(code) + ", " + kind);
      reader.find_markers();
      reader.split_segments();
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

TEST(read_values, refuses_a_range_beyond_the_samples) {
  gronfel reader = split_reader(test_support::typical_file());
  std::vector<double> out(2);
  EXPECT_TRUE(test_support::fails_after_input([&] { reader.read_values(0, out); },
                                              "values 0 to 2 are not among its 0 samples"));
  reader.read_channel();
  EXPECT_TRUE(test_support::fails_after_input([&] { reader.read_values(4, out); },
                                              "values 4 to 6 are not among its 5 samples"));
  EXPECT_TRUE(test_support::fails_after_input(
      [&] { reader.read_values(std::numeric_limits<std::uint64_t>::max(), out); },
      "values 18446744073709551615 to 1 are not among its 5 samples"));
}

// The table's time column, row i at i * step + origin, for any range and thread count.
TEST(read_times, gives_the_times_of_any_range_of_rows) {
  const std::size_t count = 300'000;
  for_each_input(recording(4, count), [&](gronfel& reader, const char* kind) {
    SCOPED_TRACE(kind);
    reader.find_markers();
    reader.split_segments();
    reader.read_channel();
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
  gronfel reader = split_reader(fixture::build(desc));
  reader.read_channel();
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

// 16-bit codes bound every value by the larger magnitude of the scaled ends of their range (the
// typical files scale only signed codes); other codes give none.
TEST(samples, bound_16_bit_values_by_their_scaled_code_range) {
  struct case_type {
    int code;
    std::optional<double> bound;
  };
  const double factor = 3.0518509475997192E-04;
  const double offset = 1.250000000000000E-02;
  const std::vector<case_type> cases = {
      {3, 65535.0},  // unscaled
      {4, 32767 * factor + offset},
      {5, std::nullopt},
      {6, std::nullopt},
      {7, std::nullopt},
      {8, std::nullopt},
  };
  for (const case_type& c : cases) {
    gronfel reader = split_reader(recording(c.code, 10));
    reader.read_channel();
    EXPECT_EQ(reader.samples().magnitude_bound(), c.bound) << c.code;
  }
}

// Values decoded or read as the table is written, on any number of threads: the same table, for
// every element type.
TEST(write_data, writes_the_same_table_with_or_without_decoded_values) {
  const fixture::temp_dir dir;
  for (const int code : {3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE("code " + std::to_string(code));
    std::vector<std::string> tables;
    for_each_input(recording(code, 150'000), [&](gronfel& reader, const char* kind) {
      reader.find_markers();
      reader.split_segments();
      reader.read_channel();
      for (const unsigned threads : {1u, 2u, 0u}) {
        reader.write_data(dir.file(std::string(kind) + "streamed.txt"), 9, 25, threads);
        tables.push_back(fixture::read_file(dir.file(std::string(kind) + "streamed.txt")));
      }
      std::ostringstream type_code;
      reader.convert_data(type_code);
      reader.write_data(dir.file("decoded.txt"), 9, 25);
      tables.push_back(fixture::read_file(dir.file("decoded.txt")));
    });
    ASSERT_EQ(tables.size(), 8u);
    for (const std::string& table : tables) EXPECT_EQ(table, tables.back());
  }
}

}  // namespace
