// The reader's scan and split stages: segments and elements as the copies and the views show
// them, for a file and bytes in memory; the data block's elements; a second call. The scan and
// the cut themselves are tested on their own in marker_scan_test and element_split_test.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "plain_reading.hpp"
#include "reader_of.hpp"

namespace {

using namespace stage_test;
using namespace std::string_literals;

void expect_reference_segments(const std::string& file, const std::string& what) {
  for_each_input(file, [&](gronfel& reader, const char* kind) {
    reader.find_markers();
    reader.split_segments();
    for (const auto& [name, key] : test_support::marker_keys) {
      const std::string expected = test_support::plain_block(file, key, name == "datas marker");
      EXPECT_EQ(text_of(reader.get_segment_bytes(name)), expected)
          << what << ", " << name << ", " << kind;
      EXPECT_EQ(reader.segment_size(name), expected.size()) << what << ", " << name << ", " << kind;
      EXPECT_EQ(reader.get_segment_elements(name),
                test_support::plain_elements(expected, name == "datas marker"))
          << what << ", " << name << ", " << kind;
    }
  });
}

// Inputs that end at every byte of every key, and keys cut by the input's end after a block.
TEST(find_markers, stops_at_the_end_of_an_input_that_ends_inside_a_key) {
  for (const auto& [name, key] : test_support::marker_keys) {
    for (std::size_t length = 0; length <= key.size(); ++length) {
      for (const std::string& before : {""s, "|CF,1;"s, "|CS,1,2,1,"s, "|"s, "|C"s}) {
        expect_reference_segments(
            before + key.substr(0, length),
            "\"" + before + "\" then " + std::to_string(length) + " of " + key);
      }
    }
  }
}

TEST(find_markers, a_second_call_changes_nothing) {
  gronfel reader = reader_of("|CF,1;|CS,1,2,1,ab;");
  reader.find_markers();
  reader.find_markers();
  EXPECT_EQ(text_of(reader.get_segment_bytes("intro marker")), "|CF,1");
  EXPECT_EQ(text_of(reader.get_segment_bytes("datas marker")), "|CS,1,2,1,ab");
}

struct split_case {
  std::string what;
  std::string file;
  std::string marker;
  std::vector<std::string> elements;
};

// Every block but the data block is cut as element_split_test shows; the data block's samples
// are one element whatever they hold.
TEST(split_segments, cuts_segments_at_their_commas) {
  const std::vector<split_case> cases = {
      {"three elements", "|CF,2,1,1;", "intro marker", {"2", "1", "1"}},
      {"missing key gives one empty element", "|CK,1;", "intro marker", {""}},
      {"more than four commas in an ordinary segment",
       "|CG,1,2,3,4,5;",
       "param marker",
       {"1", "2", "3", "4", "5"}},
      {"data segment keeps commas and ';' after its fourth comma",
       "|CS,1,8,1,a,b;c,;\0\x01;"s,
       "datas marker",
       {"1", "8", "1", "a,b;c,;\0\x01"s}},
      {"data segment with two elements has no element 3", "|CS,1,2;", "datas marker", {"1", "2"}},
      {"data segment ending at its fourth comma",
       "|CS,a,b,c,;",
       "datas marker",
       {"a", "b", "c", ""}},
      {"data segment of the key alone", "|CS;", "datas marker", {""}},
      {"data segment with one comma", "|CS,x;", "datas marker", {"x"}},
      {"data segment drops bytes before its first comma",
       "|CSxy,1,2,3,s,t;",
       "datas marker",
       {"1", "2", "3", "s,t"}},
      {"data segment without any comma", "|CSabc;", "datas marker", {""}},
  };
  for (const split_case& c : cases) {
    for_each_input(c.file, [&](gronfel& reader, const char* kind) {
      reader.find_markers();
      reader.split_segments();
      EXPECT_EQ(reader.get_segment_elements(c.marker), c.elements) << c.what << ", " << kind;
    });
  }
}

TEST(split_segments, gives_every_marker_a_list) {
  gronfel reader = reader_of("|CF,1,2;");
  reader.find_markers();
  reader.split_segments();
  for (const std::string& name : marker_names) {
    const std::vector<std::string> expected =
        name == "intro marker" ? std::vector<std::string>{"1", "2"} : std::vector<std::string>{""};
    EXPECT_EQ(reader.get_segment_elements(name), expected) << name;
  }
}

TEST(split_segments, a_second_call_changes_nothing) {
  gronfel reader = reader_of("|CF,1,2;|CS,a,b,c,d,e;");
  reader.find_markers();
  reader.split_segments();
  reader.split_segments();
  EXPECT_EQ(reader.get_segment_elements("intro marker"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(reader.get_segment_elements("datas marker"),
            (std::vector<std::string>{"a", "b", "c", "d,e"}));
}

// The fixture's typical file is what recording software writes; every element read later
// must land at its number.
TEST(split_segments, numbers_the_elements_of_the_typical_file) {
  fixture::description desc = fixture::typical(4);
  desc.samples = fixture::le_bytes<std::int16_t>({44, 59});  // ',' and ';' bytes
  gronfel reader = reader_of(fixture::build(desc));
  reader.find_markers();
  reader.split_segments();
  const auto element = [&](const std::string& name, std::size_t index) {
    const std::vector<std::string> elements = reader.get_segment_elements(name);
    return index < elements.size() ? elements[index] : "(missing)";
  };
  EXPECT_EQ(element("datas marker", 3), desc.samples);
  EXPECT_EQ(element("datyp marker", 4), "4");
  EXPECT_EQ(element("datyp marker", 5), "16");
  EXPECT_EQ(element("punit marker", 2), "1");
  EXPECT_EQ(element("punit marker", 3), "3.0518509475997192E-04");
  EXPECT_EQ(element("punit marker", 4), "1.250000000000000E-02");
  EXPECT_EQ(element("punit marker", 7), "bar");
  EXPECT_EQ(element("sampl marker", 2), "1.000000000000000E-04");
  EXPECT_EQ(element("sampl marker", 5), "s");
  EXPECT_EQ(element("minma marker", 11), "2.500000000000000E-01");
  EXPECT_EQ(element("ename marker", 6), "Pressure_Cyl1");
}

}  // namespace
