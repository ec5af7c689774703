// The marker scan (segments from raw file bytes) and the splitting of segments into elements.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "input/marker_scan.hpp"
#include "plain_reading.hpp"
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
    for_each_input(c.file, [&](gronfel& reader, const char* kind) {
      reader.find_markers();
      for (const std::string& name : marker_names) {
        const auto expected = c.segments.find(name);
        EXPECT_EQ(text_of(reader.get_segment_bytes(name)),
                  expected == c.segments.end() ? "" : expected->second)
            << c.what << ", " << name << ", " << kind;
      }
    });
  }
}

// The block of each key by the format's plain reading, trying every position.
std::string reference_segment(const std::string& file, const std::string& name,
                              const std::string& key) {
  const std::size_t begin = file.find(key);
  if (begin == std::string::npos) return "";
  if (name == "datas marker") return file.substr(begin, file.size() - 1 - begin);
  const std::size_t end = file.find(';', begin);
  return file.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

void expect_reference_segments(const std::string& file, const std::string& what) {
  for_each_input(file, [&](gronfel& reader, const char* kind) {
    reader.find_markers();
    reader.split_segments();
    for (const auto& [name, key] : test_support::marker_keys) {
      const std::string expected = reference_segment(file, name, key);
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

// Where the chunks a file is read in end, from `start` on, up to `end`.
std::vector<std::size_t> chunk_borders(std::size_t start, std::size_t end) {
  std::vector<std::size_t> borders;
  std::uint64_t chunk = gronfel_detail::first_scan_chunk_bytes;
  for (std::size_t border = start + chunk; border < end;
       chunk = gronfel_detail::next_scan_chunk(chunk), border += chunk) {
    borders.push_back(border);
  }
  return borders;
}

// A file is scanned a chunk at a time, and the data block's commas from the block's start: a
// key, a ';' and the commas at and around the borders of the chunks give the same blocks as bytes
// in memory and the plain reading.
TEST(find_markers, finds_what_straddles_the_borders_of_the_chunks_it_reads) {
  const std::size_t size = 3 * gronfel_detail::scan_chunk_bytes;
  const std::vector<std::size_t> borders = chunk_borders(0, size);
  ASSERT_GE(borders.size(), 6u);
  for (const std::size_t border : {borders[0], borders[3], borders[5]}) {
    for (std::size_t shift = 0; shift < 5; ++shift) {
      std::string file(size, 'x');
      file.replace(0, 6, "|CF,1;");
      // A key that straddles the border.
      file.replace(border - 3 + shift, 4, "|CN;");
      // The data block, its last three commas across the first border of its own reads.
      const std::size_t data = 100;
      file.replace(data, 4, "|CS,");
      file.replace(chunk_borders(data, size)[0] - 2 + shift, 3, ",,,");
      // A block whose ';' lies at and around the border of a later chunk.
      const std::size_t later = borders[borders.size() - 1];
      file.replace(later - 50, 3, "|CG");
      file[later - 2 + shift] = ';';
      expect_reference_segments(
          file, "border " + std::to_string(border) + " shift " + std::to_string(shift));
    }
  }
}

// Every key found in the first chunk does not end the scan while a block still waits for its ';'.
TEST(find_markers, reads_on_for_the_end_of_a_block_after_every_key_is_found) {
  const std::size_t size = gronfel_detail::scan_chunk_bytes;
  const std::vector<std::size_t> borders = chunk_borders(0, size);
  const std::string keys =
      "|CF,2;|CK,1;|NO,a;|CD,c;|NT,d;|CC,e;|CP,f;|Cb,g;|CR,h;|CN,i;|CS,1,1,1,j;|CG,";
  for (const std::size_t border : {borders[0], borders[2]}) {
    for (std::size_t shift = 0; shift < 4; ++shift) {
      std::string file(size, 'x');
      file.replace(0, keys.size(), keys);
      file[border - 2 + shift] = ';';
      expect_reference_segments(
          file, "';' at border " + std::to_string(border) + " shift " + std::to_string(shift));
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
