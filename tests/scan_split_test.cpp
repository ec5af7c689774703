// The marker scan (segments from raw file bytes) and the splitting of segments into elements.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "gronfel.hpp"
#include "reader_of.hpp"

namespace {

using namespace stage_test;
using namespace std::string_literals;

struct scan_case {
  std::string what;
  std::string file;
  std::map<std::string, std::string> segments;  // every other marker has none
};

TEST(find_markers, cuts_the_segment_of_every_marker) {
  const std::vector<scan_case> cases = {
      {"empty file", "", {}},
      {"no key at all", "CF,1;|X;|cf,2;C|F;", {}},
      {"keys compare with exact case", "|cf,1;|CB,2;|Cs,3;|nt,4;", {}},
      {"'|' as the last byte starts no key", "abc;|", {}},
      {"'|C' as the last two bytes starts no key", "abc;|C", {}},
      {"one ordinary block", "|CF,2,1,1;\r\n", {{"intro marker", "|CF,2,1,1"}}},
      {"key directly followed by ';'",
       "|CF;|CK,1;",
       {{"intro marker", "|CF"}, {"fileo marker", "|CK,1"}}},
      {"first occurrence is kept", "|CF,first;|CF,second;", {{"intro marker", "|CF,first"}}},
      {"a ';' ends the segment whatever follows", "|CD,1;2,3;", {{"sampl marker", "|CD,1"}}},
      {"'|' right before a key", "||CF,1;", {{"intro marker", "|CF,1"}}},
      {"key after a '|C' that is no key", "|C|CF,1;", {{"intro marker", "|CF,1"}}},
      {"a key inside another segment cuts that marker's segment too",
       "|CF,a|CKb,c;|CK,late;",
       {{"intro marker", "|CF,a|CKb,c"}, {"fileo marker", "|CKb,c"}}},
      {"CR, LF, NUL and high bytes stay in the segment",
       "|CN,\r\n\0\x80\xff name;"s,
       {{"ename marker", "|CN,\r\n\0\x80\xff name"s}}},
      {"an ordinary key without ';' runs to the end of the file",
       "|CF,1;|CN,1,2,end",
       {{"intro marker", "|CF,1"}, {"ename marker", "|CN,1,2,end"}}},
      {"a key that is the whole file and has no ';'", "|CF", {{"intro marker", "|CF"}}},
      {"data segment ends before the file's last byte",
       "|CP,1;|CS,1,2,1,\x01;,\0\x3b;"s,
       {{"datyp marker", "|CP,1"}, {"datas marker", "|CS,1,2,1,\x01;,\0\x3b"s}}},
      {"data segment drops the last byte even when it is no ';'",
       "|CS,1,2,1,abcd",
       {{"datas marker", "|CS,1,2,1,abc"}}},
      {"data segment takes the line end after its ';' but the last byte",
       "|CS,1,2,1,ab;\r\n",
       {{"datas marker", "|CS,1,2,1,ab;\r"}}},
      {"data segment takes blocks that follow it",
       "|CS,1,2,1,ab;|CN,x;",
       {{"datas marker", "|CS,1,2,1,ab;|CN,x"}, {"ename marker", "|CN,x"}}},
      {"data key repeated in the samples", "|CS,1,4,1,|CS,;", {{"datas marker", "|CS,1,4,1,|CS,"}}},
      {"data key in the last three bytes", "abc;|CS", {{"datas marker", "|C"}}},
      {"data key as the whole file", "|CS", {{"datas marker", "|C"}}},
      {"data key inside an earlier header block",
       "|CN,a|CSb;|CS,1,2,1,xy;",
       {{"ename marker", "|CN,a|CSb"}, {"datas marker", "|CSb;|CS,1,2,1,xy"}}},
      {"ordinary keys inside the samples",
       "|CS,1,2,1,|CF,9;|NO;z",
       {{"datas marker", "|CS,1,2,1,|CF,9;|NO;"},
        {"intro marker", "|CF,9"},
        {"vendo marker", "|NO"}}},
      {"all twelve keys",
       "|CF,2;|CK,1;|NO,a;|CG,b;|CD,c;|NT,d;|CC,e;|CP,f;|Cb,g;|CR,h;|CN,i;|CS,1,1,1,j;",
       {{"intro marker", "|CF,2"},
        {"fileo marker", "|CK,1"},
        {"vendo marker", "|NO,a"},
        {"param marker", "|CG,b"},
        {"sampl marker", "|CD,c"},
        {"typei marker", "|NT,d"},
        {"dimen marker", "|CC,e"},
        {"datyp marker", "|CP,f"},
        {"minma marker", "|Cb,g"},
        {"punit marker", "|CR,h"},
        {"ename marker", "|CN,i"},
        {"datas marker", "|CS,1,1,1,j"}}},
  };
  for (const scan_case& c : cases) {
    gronfel reader = reader_of(c.file);
    reader.find_markers();
    for (const std::string& name : marker_names) {
      const auto expected = c.segments.find(name);
      EXPECT_EQ(text_of(reader.get_segment_bytes(name)),
                expected == c.segments.end() ? "" : expected->second)
          << c.what << ", " << name;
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

TEST(split_segments, cuts_segments_at_their_commas) {
  const std::vector<split_case> cases = {
      {"three elements", "|CF,2,1,1;", "intro marker", {"2", "1", "1"}},
      {"missing key gives one empty element", "|CK,1;", "intro marker", {""}},
      {"segment of the key alone", "|CF;", "intro marker", {""}},
      {"no comma at all", "|CFabc;", "intro marker", {""}},
      {"trailing comma gives an empty last element", "|CF,1,;", "intro marker", {"1", ""}},
      {"three commas give three empty elements", "|CF,,,;", "intro marker", {"", "", ""}},
      {"bytes before the first comma are dropped", "|CFxy,1;", "intro marker", {"1"}},
      {"blanks belong to the elements", "|CF, 1 ,2;", "intro marker", {" 1 ", "2"}},
      {"more than four commas in an ordinary segment",
       "|CG,1,2,3,4,5;",
       "param marker",
       {"1", "2", "3", "4", "5"}},
      {"control and high bytes are kept",
       "|CN,\t\"a\"\r\n,\0\xc3\xbc;"s,
       "ename marker",
       {"\t\"a\"\r\n", "\0\xc3\xbc"s}},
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
    gronfel reader = reader_of(c.file);
    reader.find_markers();
    reader.split_segments();
    EXPECT_EQ(reader.get_segment_elements(c.marker), c.elements) << c.what;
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
