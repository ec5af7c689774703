/*
 * Checks the fixture library against literal bytes, so that tests built on it can rely on the
 * files it makes. The first groups cover the typical file, byte order, placeholder filling,
 * editing and the text parser; the later ones cover generated signals, chunked writing and
 * temporary directories. The last group runs the make_fixture program as a separate process and
 * compares its files, exit status and output. Most cases sit in tables whose loops print the input
 * on failure.
 */
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_binary.hpp"
#include "test_support.hpp"

namespace {

using namespace std::string_literals;

// A description of one block and n sample bytes 'x', with nothing else around them.
fixture::description lone_block(std::string block, std::size_t sample_bytes) {
  // The empty strings override the default data head, separator and tail, so the built file is
  // exactly the filled block followed by the samples.
  return {.blocks = {std::move(block)},
          .data_head = "",
          .samples = std::string(sample_bytes, 'x'),
          .separator = "",
          .tail = ""};
}

// Gives back the message of the parser's error, or "" if the text was accepted, which matches none
// of the expected messages. Only runtime_error is caught, so an exception that the parser failed
// to wrap with its line number fails the test.
std::string parse_error(const std::string& text) {
  try {
    fixture::parse_description(text);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

// Pins the bytes of the five-sample file that the other test programs share.
TEST(typical, i16_with_five_samples_is_the_typical_file) {
  // Element 1 counts the bytes after its comma: "0,9,bench gen,3,1.0,0," is 22. In |CS it is the
  // 10 bytes of five i16 samples, the first being 0x0209 = 521. The s suffix is needed because the
  // samples contain zero bytes, at which a plain literal would end.
  const std::string expected =
      "|CF,2,1,1;\r\n"
      "|CK,1,3,1,1;\r\n"
      "|NO,1,22,0,9,bench gen,3,1.0,0,;\r\n"
      "|CG,1,5,1,1,1;\r\n"
      "|CD,2,33,1.000000000000000E-04,1,1,s,0,0,0;\r\n"
      "|NT,1,25,20,12,2024,14,3,27.123456;\r\n"
      "|CC,1,3,1,1;\r\n"
      "|CP,1,16,1,2,4,16,0,0,1,0;\r\n"
      "|Cb,1,86,1,0,1,1,0,10,0,10,1,2.500000000000000E-01,-1.000000000000000E+03,"
      "1.000000000000000E+03;\r\n"
      "|CR,1,54,1,3.0518509475997192E-04,1.250000000000000E-02,1,3,bar;\r\n"
      "|CN,1,25,0,0,0,13,Pressure_Cyl1,0,;\r\n"
      "|CS,1,10,1,\x09\x02\x8b\x01\x0e\x01\x8c\x00\x0c\x00;"s;
  EXPECT_EQ(test_support::typical_file(), expected);
}

TEST(typical, carries_the_type_and_scaling_of_each_code) {
  struct case_type {
    int code;
    std::string type_block;
    std::string scaling_block;
  };
  // One byte shorter than the scaled block of i16, whose factor has one more digit; hence 53
  // against 54.
  const std::string unscaled = "|CR,1,53,0,1.000000000000000E+00,0.000000000000000E+00,1,3,bar;";
  const std::vector<case_type> cases = {
      {3, "|CP,1,16,1,2,3,16,0,0,1,0;", unscaled},
      {4, "|CP,1,16,1,2,4,16,0,0,1,0;",
       "|CR,1,54,1,3.0518509475997192E-04,1.250000000000000E-02,1,3,bar;"},
      {5, "|CP,1,16,1,8,5,64,0,0,1,0;", unscaled},
      {6, "|CP,1,16,1,8,6,64,0,0,1,0;", unscaled},
      {7, "|CP,1,16,1,4,7,32,0,0,1,0;", unscaled},
      {8, "|CP,1,16,1,8,8,64,0,0,1,0;", unscaled},
  };
  for (const case_type& c : cases) {
    fixture::description desc = fixture::typical(c.code);
    desc.samples = fixture::generate_samples(c.code, 3, fixture::signal::ramp);
    const std::string file = fixture::build(desc);
    // Three samples make 6 bytes for i16 and 24 for f64, so the expected size differs with the
    // width of the type.
    const std::string size = std::to_string(3 * fixture::type_of_code(c.code).size);
    // The needles run from the key to the line end, so they match only a complete block with its
    // computed length.
    EXPECT_NE(file.find(c.type_block + "\r\n"), std::string::npos) << c.code;
    EXPECT_NE(file.find(c.scaling_block + "\r\n"), std::string::npos) << c.code;
    // Finds both "@size" elements of |Cb filled in, for i16 as ",0,6,0,6,1,".
    EXPECT_NE(file.find(",0," + size + ",0," + size + ",1,"), std::string::npos) << c.code;
    // Pins the end of the file: the data block comes last and its length element is the number of
    // sample bytes.
    EXPECT_TRUE(file.ends_with(";\r\n|CS,1," + size + ",1," + desc.samples + ";")) << c.code;
  }
}

TEST(typical, rejects_unknown_types) {
  // 2 and 9 are the neighbours of the valid codes 3 to 8.
  EXPECT_THROW(fixture::typical(2), std::invalid_argument);
  EXPECT_THROW(fixture::typical(9), std::invalid_argument);
  EXPECT_THROW(fixture::type_of_name("i32"), std::invalid_argument);
  EXPECT_EQ(fixture::type_of_name("f32").code, 7);
}

TEST(le_bytes, stores_each_type_least_significant_byte_first) {
  // Expected values with a zero byte carry the s suffix; the others can be plain literals. The
  // values are chosen so that a reversed order would show, as with 0x0201, stored as 01 02.
  EXPECT_EQ(fixture::le_bytes<std::uint16_t>({0x0201, 0xffff}), "\x01\x02\xff\xff");
  EXPECT_EQ(fixture::le_bytes<std::int16_t>({-1, -32768}), "\xff\xff\x00\x80"s);
  EXPECT_EQ(fixture::le_bytes<std::uint64_t>({0x0807060504030201u}),
            "\x01\x02\x03\x04\x05\x06\x07\x08");
  EXPECT_EQ(fixture::le_bytes<std::int64_t>({-1, std::numeric_limits<std::int64_t>::min()}),
            "\xff\xff\xff\xff\xff\xff\xff\xff\x00\x00\x00\x00\x00\x00\x00\x80"s);
  // -0.0f has only its sign bit set, so it shows that the bit pattern is stored and the sign of
  // zero survives.
  EXPECT_EQ(fixture::le_bytes({1.5f, -0.0f}), "\x00\x00\xc0\x3f\x00\x00\x00\x80"s);
  EXPECT_EQ(fixture::le_bytes({1.5}), "\x00\x00\x00\x00\x00\x00\xf8\x3f"s);
  // Goes through the vector overload; 258 is 0x0102, so the low byte 02 comes first.
  EXPECT_EQ(fixture::le_bytes(std::vector<std::int16_t>{258}), "\x02\x01");
}

TEST(build, fills_length_and_size_placeholders) {
  struct case_type {
    std::string block;
    std::size_t sample_bytes;
    std::string expected;
  };
  // The lengths cover the text after element 1: "0.5,1,1,s,0,0,0" is 15 bytes, and the name with
  // the umlaut counts 6 because ü takes two bytes in UTF-8. With nothing after element 1, or just
  // an empty element, the length is 0. In the last case 11 is the length of "1234,7,1234", which
  // holds only if the sizes are filled in first.
  const std::vector<case_type> cases = {
      {"|CF,2,@len,1", 0, "|CF,2,1,1"},
      {"|CD,2,@len,0.5,1,1,s,0,0,0", 0, "|CD,2,15,0.5,1,1,s,0,0,0"},
      {"|CN,1,@len,0,0,0,6,Drück,0,", 0, "|CN,1,17,0,0,0,6,Drück,0,"},  // bytes, not letters
      {"|CF,2,@len", 0, "|CF,2,0"},
      {"|CF,2,@len,", 0, "|CF,2,0,"},
      {"|CF,@len,1", 0, "|CF,@len,1"},  // only element 1 is a length
      {"|CF,2,@lenx,1", 0, "|CF,2,@lenx,1"},
      {"|Cb,1,@len,@size,7,@size", 1234, "|Cb,1,11,1234,7,1234"},
  };
  for (const case_type& c : cases) {
    EXPECT_EQ(fixture::build(lone_block(c.block, c.sample_bytes)),
              c.expected + std::string(c.sample_bytes, 'x'))
        << c.block;
  }
}

TEST(build, writes_separators_data_head_and_tail_in_order) {
  // Separator and tail differ, so mixing them up would change the result. The |CS length is 6 for
  // the samples alone, while the header blocks count their own text.
  const fixture::description desc{.blocks = {"|CF,2,@len,1", "|CK,1,@len,1,1"},
                                  .data_head = "|CS,1,@len,1,",
                                  .samples = "abcdef",
                                  .separator = ";\n",
                                  .tail = ";\r\n"};
  EXPECT_EQ(fixture::build(desc), "|CF,2,1,1;\n|CK,1,3,1,1;\n|CS,1,6,1,abcdef;\r\n");
}

TEST(edit, replaces_blocks_and_elements_by_key) {
  fixture::description desc = fixture::typical(4);
  fixture::set_element(desc, "|CD", 2, "0.5");
  EXPECT_EQ(fixture::block(desc, "|CD"), "|CD,2,@len,0.5,1,1,s,0,0,0");
  // The stored block still says "@len"; the 15 appears only in the built file, computed from the
  // shortened element.
  EXPECT_NE(fixture::build(desc).find("\r\n|CD,2,15,0.5,1,1,s,0,0,0;\r\n"), std::string::npos);

  // The block has three elements, so index 4 forces an empty element at index 3.
  fixture::set_element(desc, "|CF", 4, "x");
  EXPECT_EQ(fixture::block(desc, "|CF"), "|CF,2,@len,1,,x");

  // |CS is not among the header blocks, so the lookup falls through to the data head.
  fixture::set_element(desc, "|CS", 0, "2");
  EXPECT_EQ(desc.data_head, "|CS,2,@len,1,");

  fixture::set_block(desc, "|CN", "|CN,1,@len,0,0,0,4,Temp,0,");
  EXPECT_EQ(fixture::block(desc, "|CN"), "|CN,1,@len,0,0,0,4,Temp,0,");
  // Still the eleven blocks of the typical file: set_block replaces in place and adds none.
  EXPECT_EQ(desc.blocks.size(), 11u);

  fixture::remove_block(desc, "|CR");
  EXPECT_EQ(desc.blocks.size(), 10u);
  // Once the block is gone, lookup, removal and both setters must report it; neither setter may
  // create a block.
  EXPECT_THROW(fixture::block(desc, "|CR"), std::out_of_range);
  EXPECT_THROW(fixture::remove_block(desc, "|CR"), std::out_of_range);
  EXPECT_THROW(fixture::set_block(desc, "|CR", "|CR,1"), std::out_of_range);
  EXPECT_THROW(fixture::set_element(desc, "|CR", 2, "0"), std::out_of_range);
}

TEST(edit, matches_whole_keys_only) {
  fixture::description desc = fixture::typical(4);
  // "|C" is a prefix of several keys and "|CFX" extends an existing one; neither may match.
  EXPECT_THROW(fixture::block(desc, "|C"), std::out_of_range);
  EXPECT_THROW(fixture::block(desc, "|CFX"), std::out_of_range);
  // Put in front, so that a lookup by prefix alone would find this block before the real |CD.
  desc.blocks.insert(desc.blocks.begin(), "|CDX,9");
  EXPECT_EQ(fixture::block(desc, "|CD"), "|CD,2,@len,1.000000000000000E-04,1,1,s,0,0,0");
}

TEST(parse_description, reads_every_directive) {
  // Mixes both line ends, a leading blank, and blocks with and without the final ';'. The doubled
  // backslashes hand the escapes to the parser instead of the C++ compiler.
  const std::string text =
      "# a comment\r\n"
      "\n"
      "|CF,2,@len,1;\r\n"
      "  |CN,1,@len,0,0,0,5,Druck,0,\n"
      "data |CS,1,@len,1,\n"
      "samples i16 1 -2 0x8000\n"
      "hex 3b00 ff\n"
      "samples f32 1.5\n"
      "generate u16 2 ramp\n"
      "separator \\n\n"
      "tail ;\\x0d\\x0a\\\\\n";
  const fixture::description desc = fixture::parse_description(text);
  EXPECT_EQ(desc.blocks, (std::vector<std::string>{"|CF,2,@len,1", "|CN,1,@len,0,0,0,5,Druck,0,"}));
  EXPECT_EQ(desc.data_head, "|CS,1,@len,1,");
  // Four lines add to the same sample string in order: 6 bytes of i16, 3 of hex, 4 of f32 and 4 of
  // u16. 0x8000 is read as a bit pattern and gives -32768.
  EXPECT_EQ(desc.samples, fixture::le_bytes<std::int16_t>({1, -2, -32768}) + "\x3b\x00\xff"s +
                              fixture::le_bytes({1.5f}) + fixture::le_bytes<std::uint16_t>({0, 1}));
  EXPECT_EQ(desc.separator, "\n");
  EXPECT_EQ(desc.tail, ";\r\n\\");
}

TEST(parse_description, starts_from_the_typical_file_and_sets_elements) {
  // The |CN value contains blanks and must arrive whole; the |CR line has no value and must empty
  // element 7, which was "bar".
  const fixture::description desc = fixture::parse_description(
      "typical i16\n"
      "element |CN 6 Cylinder pressure 1\n"
      "element |CR 7\n"
      "samples i16 521\n");
  fixture::description expected = fixture::typical(4);
  fixture::set_element(expected, "|CN", 6, "Cylinder pressure 1");
  fixture::set_element(expected, "|CR", 7, "");
  expected.samples = fixture::le_bytes<std::int16_t>({521});
  EXPECT_EQ(fixture::build(desc), fixture::build(expected));
}

TEST(parse_description, names_the_line_of_the_first_error) {
  struct case_type {
    std::string text;
    std::string message;
  };
  // Each text has one error. The cases with leading good or empty lines show that every line is
  // counted, and the |CD case that an out_of_range from the editing functions gets its line number
  // too.
  const std::vector<case_type> cases = {
      {"frobnicate\n", "line 1: unknown directive 'frobnicate'"},
      {"typical i16\nsamples i16 40000\n", "line 2: bad sample '40000'"},
      {"samples u16 -1\n", "line 1: bad sample '-1'"},
      {"samples i16 1x\n", "line 1: bad sample '1x'"},
      {"samples i16 0x10000\n", "line 1: sample '0x10000' is too wide"},
      {"samples f32 1e39\n", "line 1: bad sample '1e39'"},
      {"samples i32 1\n", "line 1: unknown sample type 'i32'"},
      {"samples\n", "line 1: missing sample type"},
      {"hex 3b0\n", "line 1: odd number of hex digits in '3b0'"},
      {"hex zz\n", "line 1: bad hex digit 'z'"},
      {"separator \\q\n", "line 1: unknown escape '\\q'"},
      {"tail \\x4\n", "line 1: \\x needs two hex digits"},
      {"tail ;\\\n", "line 1: lone '\\' at the end of the line"},
      {"generate i16 10 saw\n", "line 1: unknown signal 'saw'"},
      {"generate i16 ten ramp\n", "line 1: bad count 'ten'"},
      {"generate i16 10\n", "line 1: missing signal"},
      {"generate i16 10 ramp 5 6\n", "line 1: unexpected text '6'"},
      {"\n\nelement |CD 2 0.5\n", "line 3: no block |CD"},
      {"typical i16 extra\n", "line 1: unexpected text 'extra'"},
  };
  for (const case_type& c : cases) {
    // Compares only the beginning, since some messages go on with a list of the valid names.
    EXPECT_EQ(parse_error(c.text).substr(0, c.message.size()), c.message) << c.text;
  }
}

TEST(generate_samples, ramp_counts_and_wraps) {
  EXPECT_EQ(fixture::generate_samples(3, 3, fixture::signal::ramp), "\x00\x00\x01\x00\x02\x00"s);
  EXPECT_EQ(fixture::generate_samples(8, 2, fixture::signal::ramp), fixture::le_bytes({0.0, 1.0}));
  // One sample more than i16 can count from 0. The substring skips 32767 samples of two bytes and
  // leaves the last two, 32767 and the wrapped -32768.
  const std::string wrapped = fixture::generate_samples(4, 32769, fixture::signal::ramp);
  EXPECT_EQ(wrapped.substr(2 * 32767), fixture::le_bytes<std::int16_t>({32767, -32768}));
}

TEST(generate_samples, signals_repeat_and_fill_each_type) {
  // 1000 samples run past one pressure cycle of 600 but stay within a damped burst of 5000. The
  // second call must give the same bytes, which depends on a new, equally seeded source per call.
  for (const fixture::signal kind : {fixture::signal::damped, fixture::signal::pressure}) {
    for (int code = 3; code <= 8; ++code) {
      const std::string samples = fixture::generate_samples(code, 1000, kind);
      EXPECT_EQ(samples.size(), 1000 * fixture::type_of_code(code).size) << code;
      EXPECT_EQ(samples, fixture::generate_samples(code, 1000, kind)) << code;
      // Guards against a signal that is scaled or cast down to nothing but zeros.
      EXPECT_NE(samples, std::string(samples.size(), '\0')) << code;
    }
  }
}

TEST(write_generated, streams_the_same_bytes_as_build) {
  const fixture::temp_dir dir;
  for (const int code : {4, 8}) {
    // 0 skips the chunk loop; 131075 needs two full chunks and one of 3 samples, so a source
    // restarted at a chunk border would show up as a difference.
    for (const std::size_t count : {std::size_t{0}, std::size_t{65536 * 2 + 3}}) {
      // The same name is used in every round, so the file must be truncated: the empty f64 file
      // follows a much longer i16 one.
      const std::string path = dir.file("generated.dat");
      fixture::write_generated(path, code, count);
      fixture::description expected = fixture::typical(code);
      expected.samples = fixture::generate_samples(code, count, fixture::signal::damped);
      EXPECT_EQ(fixture::read_file(path), fixture::build(expected)) << code << ' ' << count;
    }
  }
}

TEST(temp_dir, gives_a_fresh_directory_and_removes_it) {
  // Copied out of the inner scope, because the object and its path are gone when the removal is
  // checked.
  std::filesystem::path kept;
  {
    const fixture::temp_dir first;
    const fixture::temp_dir second;
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(std::filesystem::is_directory(first.path()));
    // The zero byte shows that writing and reading go by length and don't stop at the end of a C
    // string.
    fixture::write_file(first.file("a.dat"), "\x00;"s);
    EXPECT_EQ(fixture::read_file(first.file("a.dat")), "\x00;"s);
    kept = first.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_THROW(fixture::read_file((kept / "a.dat").string()), std::runtime_error);
}

// Runs make_fixture with `arguments` and waits for it.
run_binary::outcome run_tool(std::vector<std::string> arguments) {
  // The vector is taken by value, so putting the program's path in front leaves the caller's
  // arguments alone.
  arguments.insert(arguments.begin(), MAKE_FIXTURE_BINARY);
  return run_binary::process(arguments).wait();
}

TEST(make_fixture_tool, rebuilds_the_bundled_example) {
  const fixture::temp_dir dir;
  const std::string source = GRONFEL_SOURCE_DIR "/examples/";
  const run_binary::outcome result = run_tool({source + "example.txt", dir.file("out.dat")});
  // ASSERT ends the test here, with the tool's error output shown, before it tries to read a file
  // that may not exist.
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(fixture::read_file(dir.file("out.dat")), fixture::read_file(source + "example.dat"));
}

TEST(make_fixture_tool, generates_the_typical_file) {
  const fixture::temp_dir dir;
  const run_binary::outcome result = run_tool({"--generate", "f32", "1000", dir.file("out.dat")});
  ASSERT_EQ(result.status, 0) << result.err;
  // 7 is the code of f32, the type named on the command line; the tool must write the same bytes
  // as the library call.
  fixture::write_generated(dir.file("expected.dat"), 7, 1000);
  EXPECT_EQ(fixture::read_file(dir.file("out.dat")), fixture::read_file(dir.file("expected.dat")));
}

TEST(make_fixture_tool, says_how_it_is_used) {
  struct case_type {
    std::vector<std::string> arguments;
    int status;
    std::string message;
    bool on_stdout = false;  // the message on standard output, standard error then empty
  };
  const fixture::temp_dir dir;
  // The error is on the second line, so the expected message proves that file name and line number
  // both reach the user.
  fixture::write_file(dir.file("bad.txt"), "typical i16\nsamples i16 x\n");
  const std::string out = dir.file("out.dat");
  // Wrong usage exits with 2, a failure during the work with 1, and a lone --help with 0. Only
  // that last case prints to standard output. --help with a further argument counts as wrong
  // usage.
  const std::vector<case_type> cases = {
      {{}, 2, "usage: make_fixture"},
      {{"--help"}, 0, "usage: make_fixture", true},
      {{"--help", out}, 2, "usage: make_fixture"},
      {{dir.file("bad.txt")}, 2, "usage: make_fixture"},
      {{dir.file("bad.txt"), out},
       1,
       "make_fixture: " + dir.file("bad.txt") + ": line 2: bad sample 'x'\n"},
      {{dir.file("none.txt"), out}, 1, "make_fixture: "},
      {{"--generate", "i32", "10", out}, 1, "make_fixture: unknown sample type 'i32'"},
      {{"--generate", "i16", "-5", out}, 1, "make_fixture: bad sample count '-5'"},
      {{"--generate", "i16", "10", dir.file("no/such/dir.dat")}, 1, "make_fixture: cannot open"},
  };
  for (const case_type& c : cases) {
    const run_binary::outcome result = run_tool(c.arguments);
    // front() must not be called on the empty argument list of the first case.
    const std::string shown = c.arguments.empty() ? "(none)" : c.arguments.front();
    EXPECT_EQ(result.status, c.status) << shown;
    const std::string& said = c.on_stdout ? result.out : result.err;
    EXPECT_EQ(said.substr(0, c.message.size()), c.message) << shown;
    // The other stream must stay empty, so a message can't appear on both.
    EXPECT_EQ(c.on_stdout ? result.err : result.out, "") << shown;
  }
}

}  // namespace
