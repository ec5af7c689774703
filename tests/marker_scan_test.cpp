// The key scan: every marker's block, the data block's samples and the channel names before them,
// from bytes in memory and from a file read a chunk at a time.
#include "input/marker_scan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "input/input_source.hpp"
#include "input/markers.hpp"
#include "plain_reading.hpp"

namespace {

using gronfel_detail::byte_range;
using gronfel_detail::find_blocks;
using gronfel_detail::input_source;
using gronfel_detail::markers;
using gronfel_detail::scanned_blocks;
using namespace std::string_literals;

// Runs body on the scan of the bytes in memory (a copy of exactly their size, where the
// sanitizers see any read past their end) and in a file; kind names which.
void for_each_scan(const std::string& bytes,
                   const std::function<void(const scanned_blocks&, const char* kind)>& body) {
  const std::vector<unsigned char> copy(bytes.begin(), bytes.end());
  body(find_blocks(input_source("input.dat", std::span<const unsigned char>(copy))), "memory");
  const fixture::temp_dir dir;
  fixture::write_file(dir.file("input.dat"), bytes);
  body(find_blocks(input_source(dir.file("input.dat"))), "file");
}

std::string bytes_at(const std::string& file, const std::optional<byte_range>& range) {
  return range ? file.substr(range->offset, range->size) : "(none)";
}

struct scan_case {
  std::string what;
  std::string file;
  std::map<std::string, std::string> blocks;  // by key; every other key has none
};

TEST(find_blocks, cuts_the_block_of_every_key) {
  const std::vector<scan_case> cases = {
      {"empty file", "", {}},
      {"no key at all", "CF,1;|X;|cf,2;C|F;", {}},
      {"keys compare with exact case", "|cf,1;|CB,2;|Cs,3;|nt,4;", {}},
      {"'|' as the last byte starts no key", "abc;|", {}},
      {"'|C' as the last two bytes starts no key", "abc;|C", {}},
      {"one ordinary block", "|CF,2,1,1;\r\n", {{"|CF", "|CF,2,1,1"}}},
      {"key directly followed by ';'", "|CF;|CK,1;", {{"|CF", "|CF"}, {"|CK", "|CK,1"}}},
      {"first occurrence is kept", "|CF,first;|CF,second;", {{"|CF", "|CF,first"}}},
      {"a ';' ends the block whatever follows", "|CD,1;2,3;", {{"|CD", "|CD,1"}}},
      {"'|' right before a key", "||CF,1;", {{"|CF", "|CF,1"}}},
      {"key after a '|C' that is no key", "|C|CF,1;", {{"|CF", "|CF,1"}}},
      {"a key inside another block cuts that key's block too",
       "|CF,a|CKb,c;|CK,late;",
       {{"|CF", "|CF,a|CKb,c"}, {"|CK", "|CKb,c"}}},
      {"CR, LF, NUL and high bytes stay in the block",
       "|CN,\r\n\0\x80\xff name;"s,
       {{"|CN", "|CN,\r\n\0\x80\xff name"s}}},
      {"an ordinary key without ';' runs to the end of the file",
       "|CF,1;|CN,1,2,end",
       {{"|CF", "|CF,1"}, {"|CN", "|CN,1,2,end"}}},
      {"a key that is the whole file and has no ';'", "|CF", {{"|CF", "|CF"}}},
      {"data block ends before the file's last byte",
       "|CP,1;|CS,1,2,1,\x01;,\0\x3b;"s,
       {{"|CP", "|CP,1"}, {"|CS", "|CS,1,2,1,\x01;,\0\x3b"s}}},
      {"data block drops the last byte even when it is no ';'",
       "|CS,1,2,1,abcd",
       {{"|CS", "|CS,1,2,1,abc"}}},
      {"data block takes the line end after its ';' but the last byte",
       "|CS,1,2,1,ab;\r\n",
       {{"|CS", "|CS,1,2,1,ab;\r"}}},
      {"data block takes blocks that follow it",
       "|CS,1,2,1,ab;|CN,x;",
       {{"|CS", "|CS,1,2,1,ab;|CN,x"}, {"|CN", "|CN,x"}}},
      {"data key repeated in the samples", "|CS,1,4,1,|CS,;", {{"|CS", "|CS,1,4,1,|CS,"}}},
      {"data key in the last three bytes", "abc;|CS", {{"|CS", "|C"}}},
      {"data key as the whole file", "|CS", {{"|CS", "|C"}}},
      {"data key inside an earlier header block",
       "|CN,a|CSb;|CS,1,2,1,xy;",
       {{"|CN", "|CN,a|CSb"}, {"|CS", "|CSb;|CS,1,2,1,xy"}}},
      {"ordinary keys inside the samples",
       "|CS,1,2,1,|CF,9;|NO;z",
       {{"|CS", "|CS,1,2,1,|CF,9;|NO;"}, {"|CF", "|CF,9"}, {"|NO", "|NO"}}},
      {"all twelve keys",
       "|CF,2;|CK,1;|NO,a;|CG,b;|CD,c;|NT,d;|CC,e;|CP,f;|Cb,g;|CR,h;|CN,i;|CS,1,1,1,j;",
       {{"|CF", "|CF,2"},
        {"|CK", "|CK,1"},
        {"|NO", "|NO,a"},
        {"|CG", "|CG,b"},
        {"|CD", "|CD,c"},
        {"|NT", "|NT,d"},
        {"|CC", "|CC,e"},
        {"|CP", "|CP,f"},
        {"|Cb", "|Cb,g"},
        {"|CR", "|CR,h"},
        {"|CN", "|CN,i"},
        {"|CS", "|CS,1,1,1,j"}}},
  };
  for (const scan_case& c : cases) {
    for_each_scan(c.file, [&](const scanned_blocks& found, const char* kind) {
      for (std::size_t slot = 0; slot < markers.size(); ++slot) {
        const std::string key(markers[slot].key);
        const auto expected = c.blocks.find(key);
        EXPECT_EQ(bytes_at(c.file, found.blocks[slot]),
                  expected == c.blocks.end() ? "(none)" : expected->second)
            << c.what << ", " << key << ", " << kind;
      }
    });
  }
}

// The samples are everything after the data block's fourth comma, commas and ';' included.
TEST(find_blocks, gives_the_samples_after_the_data_blocks_fourth_comma) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"|CS,1,8,1,a,b;c,;\0\x01;"s, "a,b;c,;\0\x01"s},
      {"|CS,a,b,c,;", ""},
      {"|CSxy,1,2,3,s,t;", "s,t"},
      {"|CP,1,2,3,4;|CS,1,2,3,xy;", "xy"},
      {"|CS,1,2;", "(none)"},
      {"|CS,1,2,3", "(none)"},
      {"|CS;", "(none)"},
      {"|CP,1,2,3,4,5;", "(none)"},
  };
  for (const auto& c : cases) {
    for_each_scan(c.first, [&](const scanned_blocks& found, const char* kind) {
      EXPECT_EQ(bytes_at(c.first, found.samples), c.second) << c.first << ", " << kind;
    });
  }
}

// The bytes of the channel name's key, wherever they stand, up to the first data key.
TEST(find_blocks, counts_the_channel_names_before_the_samples) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 0},
      {"|CF,1;|CS,1,2,1,|CN;", 0},
      {"|CN,a;|CS,1,2,1,|CN,|CN;", 1},
      {"|CN,a;|CN,b;|CS,1,2,1,xy;", 2},
      {"|CN,a;|CF,x|CNy;|CN,c;|CS,1,2,1,xy;", 3},
      {"|CN,a;|CN,b;|CN,c", 3},
      {"|CN|CN;", 2},
      {"|CS,|CN,|CN;", 0},
      {"|CNa|CN", 2},
  };
  for (const auto& c : cases) {
    for_each_scan(c.first, [&](const scanned_blocks& found, const char* kind) {
      EXPECT_EQ(found.channel_names, c.second) << c.first << ", " << kind;
    });
  }
}

// Every block of the scan is the one the plain reading of the file finds.
void expect_blocks_as_read_plainly(const std::string& file, const scanned_blocks& found,
                                   const char* kind) {
  for (std::size_t slot = 0; slot < markers.size(); ++slot) {
    const std::string key(markers[slot].key);
    const std::string expected =
        test_support::plain_block(file, key, slot == gronfel_detail::data_slot);
    EXPECT_EQ(found.blocks[slot] ? bytes_at(file, found.blocks[slot]) : "", expected)
        << key << ", " << kind;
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
// key, a ';' and the commas at and around the borders of the chunks give the same blocks, samples
// and channel names as bytes in memory and the plain reading.
TEST(find_blocks, finds_what_straddles_the_borders_of_the_chunks_it_reads) {
  const std::size_t size = 3 * gronfel_detail::scan_chunk_bytes;
  const std::vector<std::size_t> borders = chunk_borders(0, size);
  ASSERT_GE(borders.size(), 6u);
  for (const std::size_t border : {borders[0], borders[3], borders[4]}) {
    for (std::size_t shift = 0; shift < 5; ++shift) {
      SCOPED_TRACE("border " + std::to_string(border) + " shift " + std::to_string(shift));
      std::string file(size, 'x');
      file.replace(0, 10, "|CF,1;|CN;");
      // A key that straddles the border: before the data key, so that it counts.
      file.replace(border - 3 + shift, 4, "|CN;");
      // The data block after it, its last three commas across the first border of its own reads.
      const std::size_t data = borders[4] + (100 << 10);
      file.replace(data, 4, "|CS,");
      file.replace(chunk_borders(data, size)[0] - 2 + shift, 3, ",,,");
      // A block whose ';' lies at and around the border of a later chunk.
      const std::size_t later = borders[borders.size() - 1];
      file.replace(later - 50, 3, "|CG");
      file[later - 2 + shift] = ';';
      for_each_scan(file, [&](const scanned_blocks& found, const char* kind) {
        expect_blocks_as_read_plainly(file, found, kind);
        const std::vector<std::string> data_elements =
            test_support::plain_elements(test_support::plain_block(file, "|CS", true), true);
        ASSERT_EQ(data_elements.size(), 4u);
        EXPECT_EQ(bytes_at(file, found.samples), data_elements[3]) << kind;
        EXPECT_EQ(found.channel_names, 2u) << kind;
      });
    }
  }
}

// Every key found in the first chunk does not end the scan while a block still waits for its ';'.
TEST(find_blocks, reads_on_for_the_end_of_a_block_after_every_key_is_found) {
  const std::size_t size = gronfel_detail::scan_chunk_bytes;
  const std::vector<std::size_t> borders = chunk_borders(0, size);
  const std::string keys =
      "|CF,2;|CK,1;|NO,a;|CD,c;|NT,d;|CC,e;|CP,f;|Cb,g;|CR,h;|CN,i;|CS,1,1,1,j;|CG,";
  for (const std::size_t border : {borders[0], borders[2]}) {
    for (std::size_t shift = 0; shift < 4; ++shift) {
      SCOPED_TRACE("';' at border " + std::to_string(border) + " shift " + std::to_string(shift));
      std::string file(size, 'x');
      file.replace(0, keys.size(), keys);
      file[border - 2 + shift] = ';';
      for_each_scan(file, [&](const scanned_blocks& found, const char* kind) {
        expect_blocks_as_read_plainly(file, found, kind);
      });
    }
  }
}

}  // namespace
