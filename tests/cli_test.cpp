// End-to-end runs of the built converter: console text, diagnostics, exit status and table bytes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "run_binary.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_support::blanks;
using test_support::scaling_failure;
using test_support::typical_description;
using test_support::typical_file;
using test_support::typical_samples;
using test_support::typical_table;

// One block of the marker listing: the segment as the file holds it and its element count.
struct marker_block {
  // The label that the listing prints, not the key that the file holds: the block named "intro
  // marker" has a segment that starts with |CF.
  std::string name;
  // Kept whole, however long it is: block_text prints the full size and cuts the hex dump by
  // itself.
  std::string segment;
  // Held beside the segment rather than derived from it, so that the blocks written out by hand
  // check the printed count without going through element_count.
  std::size_t elements;
};

// A run on the typical file as changed: the file's bytes, the two paths and the outcome.
struct changed_run {
  // Kept so that the expected listing can be computed from the very bytes the converter was given.
  std::string file;
  // The input path comes first and the output path second, in the order of the command line;
  // callers read the table through arguments[1].
  std::vector<std::string> arguments;
  run_binary::outcome result;
};

// Builds the typical recording with one change, writes it and converts it. The directory belongs
// to the caller and has to outlive the checks, because the table is read from it after this
// function has returned.
changed_run run_on_changed(const fixture::temp_dir& dir,
                           const std::function<void(fixture::description&)>& change) {
  fixture::description desc = typical_description();
  change(desc);
  // The outcome starts empty and is filled in below, since the run needs the paths stored here and
  // the input has to be on disk first.
  changed_run run{fixture::build(desc), {dir.file("in.dat"), dir.file("out.txt")}, {}};
  fixture::write_file(run.arguments[0], run.file);
  run.result = run_binary::run_converter(run.arguments);
  return run;
}

// What standard error holds after a complete run: the warning line, if any.
std::string warning_line(const std::string& input, const std::string& warning) {
  // An empty warning gives an empty string, not a line without text, so comparing standard error
  // with it also proves that a clean run prints nothing there.
  return warning.empty() ? "" : "gronfel: " + input + ": warning: " + warning + "\n";
}

// How far a run gets on standard output before it stops.
enum class reached { echo, listing, type_code, value_count };

std::string repeated(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

// Right-aligns an index in five columns: 7 becomes four blanks and "7", 10 becomes three blanks
// and "10". Five digits or more are put out without padding; the test of the size keeps the
// unsigned subtraction from wrapping to a huge count of blanks.
std::string index_field(std::size_t index) {
  const std::string digits = std::to_string(index);
  return blanks(digits.size() < 5 ? 5 - digits.size() : 0) + digits;
}

// The argument echo for the converter started with these arguments after its name.
std::string echo(const std::vector<std::string>& arguments) {
  // The count and the indices cover the whole command line that converter_command returns, the
  // program's name included, and not just the arguments passed in here.
  const std::vector<std::string> argv = run_binary::converter_command(arguments);
  std::string text = "number of CLI-arguments: " + std::to_string(argv.size()) + "\n";
  for (std::size_t i = 0; i < argv.size(); ++i) text += index_field(i) + ":   " + argv[i] + "\n";
  return text;
}

// One row of the hex dump for at most 32 bytes. Each byte takes three columns, so a full row fills
// 96; a longer input would make the unsigned padding below wrap around.
std::string dump_row(std::string_view bytes) {
  std::string hex;
  std::string characters;
  for (const char c : bytes) {
    // Without this conversion a byte such as 0xff would be negative where char is signed: it would
    // print as ffffffff and be compared as -1 below.
    const auto byte = static_cast<unsigned char>(c);
    // Two hex digits, the blank after them and the terminating zero.
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x ", byte);
    hex += pair;
    // 33 to 126 are the visible ASCII characters. The blank, 32, becomes a dot as well, so that it
    // can't be mistaken for padding.
    characters += byte >= 33 && byte <= 126 ? c : '.';
  }
  // The characters start at column 100 whatever the row's length: three bytes give 9 columns of
  // hex, 87 of padding and the 4 fixed blanks. A row of no bytes is therefore 100 blanks, which
  // the layout test spells out.
  return hex + blanks(96 - hex.size()) + "    " + characters + "\n";
}

// The expected text of one block: its name with the size of the whole segment, a rule of 95
// dashes, the dump, and the element count between empty lines.
std::string block_text(const marker_block& block) {
  std::string text = block.name + " : " + std::to_string(block.segment.size()) + "\n" +
                     std::string(95, '-') + "\n";
  // The dump stops after 512 bytes, which is 16 rows, while the size line above still gives the
  // full length. substr takes what there is when the segment is shorter.
  const std::string_view shown = std::string_view(block.segment).substr(0, 512);
  std::size_t start = 0;
  for (; start + 32 <= shown.size(); start += 32) text += dump_row(shown.substr(start, 32));
  // The rest is printed as a row even when nothing is left. A segment of 32 bytes thus gives one
  // full row and one of blanks, an empty segment gives a single blank row, and 606 bytes give 16
  // full rows and a blank one.
  text += dump_row(shown.substr(start));
  return text + "\nnumber of elements in segment: " + std::to_string(block.elements) + "\n\n";
}

std::string listing(const std::vector<marker_block>& blocks) {
  // This newline sets the listing off from the argument echo; section_of also needs it to find the
  // first block, whose name it looks for behind a line break.
  std::string text = "\n";
  for (const marker_block& block : blocks) text += block_text(block);
  return text;
}

std::string value_count(std::size_t count) {
  return "\nsize of data array: " + std::to_string(count) + "\n\n";
}

// Counts elements by their commas, so the key itself isn't counted: "|CF,2,1,1" has 3. The data
// block is treated apart because its sample bytes can hold the value of a comma.
std::size_t element_count(const std::string& segment, bool data) {
  const auto commas = static_cast<std::size_t>(std::count(segment.begin(), segment.end(), ','));
  // A segment without a comma counts as one element, be it a bare key or the empty segment of a
  // block that the file lacks.
  if (commas == 0) return 1;
  // Four commas end the head of the data block, and whatever follows is samples. A head that is
  // cut short keeps its smaller count: "|CS,1,10" has 2.
  return data ? std::min<std::size_t>(commas, 4) : commas;
}

// Segments read naively from the file bytes: first occurrence of each key, up to the next ';'
// (or the end of the file), the data segment up to the byte before the file's last.
std::vector<marker_block> blocks_of_file(const std::string& file) {
  // The blocks come out in the order of marker_keys, which has to be the order the converter lists
  // them in, since the texts are compared as a whole.
  std::vector<marker_block> blocks;
  for (const auto& [name, key] : test_support::marker_keys) {
    const bool data = name == "datas marker";
    // The search runs over the whole file, samples included, and takes the first match. A key that
    // stands only behind the data block is therefore still found, as one of the layout cases
    // requires.
    const std::size_t at = file.find(key);
    std::string segment;
    if (at != std::string::npos) {
      // The data segment leaves out the file's last byte whatever it is, so a file cut right after
      // |CS gives "|C". For the other blocks a search that finds no ';' returns npos, and substr
      // then takes everything up to the end of the file, last byte included.
      segment =
          data ? file.substr(at, file.size() - 1 - at) : file.substr(at, file.find(';', at) - at);
    }
    // A key that isn't in the file still adds a block, with an empty segment and an element count
    // of 1, because the listing shows such blocks too.
    blocks.push_back({name, segment, element_count(segment, data)});
  }
  return blocks;
}

// Console text of a run on this file, as far as `stop`.
std::string console_text(const std::vector<std::string>& arguments, const std::string& file,
                         reached stop, int code, std::size_t values) {
  // The comparisons rely on the enumerators being declared in the order in which the run prints
  // its parts, so each stop includes the parts before it. The code and the value count are ignored
  // when the run stops earlier, and so is the file for a stop at the echo.
  std::string text;
  if (stop >= reached::echo) text += echo(arguments);
  if (stop >= reached::listing) text += listing(blocks_of_file(file));
  if (stop >= reached::type_code) text += std::to_string(code) + "\n";
  if (stop >= reached::value_count) text += value_count(values);
  return text;
}

// The marker listing of the typical file, written out from the file's blocks.
std::vector<marker_block> typical_blocks() {
  // Written out by hand instead of taken from blocks_of_file, so that a mistake in that function
  // can't hide the same mistake in the converter. The typical recording and this list have to be
  // changed together.
  return {
      {"datas marker", "|CS,1,10,1,"s + typical_samples(), 4},
      {"datyp marker", "|CP,1,16,1,2,4,16,0,0,1,0", 10},
      {"dimen marker", "|CC,1,3,1,1", 4},
      {"ename marker", "|CN,1,25,0,0,0,13,Pressure_Cyl1,0,", 9},
      {"fileo marker", "|CK,1,3,1,1", 4},
      {"intro marker", "|CF,2,1,1", 3},
      {"minma marker",
       "|Cb,1,86,1,0,1,1,0,10,0,10,1,2.500000000000000E-01,-1.000000000000000E+03,"
       "1.000000000000000E+03",
       14},
      {"param marker", "|CG,1,5,1,1,1", 5},
      {"punit marker", "|CR,1,54,1,3.0518509475997192E-04,1.250000000000000E-02,1,3,bar", 8},
      {"sampl marker", "|CD,2,33,1.000000000000000E-04,1,1,s,0,0,0", 9},
      {"typei marker", "|NT,1,25,20,12,2024,14,3,27.123456", 8},
      {"vendo marker", "|NO,1,22,0,9,bench gen,3,1.0,0,", 9},
  };
}

// Every '@' in the text stands for the test's directory.
std::string expand(const std::string& text, const fixture::temp_dir& dir) {
  std::string out;
  // Both arms have to be strings, as the directory's path is longer than the one character it
  // replaces. The replacement knows no escape, so a test text can't contain a literal '@'.
  for (const char c : text) out += c == '@' ? dir.path().string() : std::string(1, c);
  return out;
}

// Defined before the two texts below because they are built from it: strings at namespace scope in
// one source file are initialised in the order of their definitions. GRONFEL_VERSION has to be a
// string literal to be joined here at compile time.
const std::string usage_lines = "usage: gronfel INPUT OUTPUT\ngronfel " GRONFEL_VERSION "\n";
// Expected for fewer than two arguments. The search for the smallest address space also compares
// with this text, to tell that the program itself has started.
const std::string usage_check =
    "gronfel: argc > 2 && \"please provide a filename and path for input and output\"\n" +
    usage_lines;
// Expected for more than two arguments, where the argument echo has already been printed.
const std::string count_check = "gronfel: argc == 3\n" + usage_lines;

// Two checks on the arguments stand on either side of the echo: too few stop the run before
// anything is printed, too many stop it after the echo.
TEST(cli_arguments, stops_with_status_1_and_opens_no_file) {
  struct case_type {
    std::string name;
    // May contain '@' for the test's directory. It is expanded per case, because the directory is
    // made inside the loop.
    std::vector<std::string> arguments;
    bool echoed;
    std::string diagnostic;
  };
  const std::vector<case_type> cases = {
      {"no argument", {}, false, usage_check},
      {"input only", {"@/in.dat"}, false, usage_check},
      {"--help is one argument", {"--help"}, false, usage_check},
      {"--version is one argument", {"--version"}, false, usage_check},
      {"three arguments", {"@/in.dat", "@/out.txt", "@/third.txt"}, true, count_check},
      {"blanks and empty arguments", {"@/in.dat", "", " two  blanks "}, true, count_check},
      {"two-digit indices",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"},
       true,
       count_check},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::temp_dir dir;
    // A convertible input is put in place, so that the number of arguments is the one reason left
    // for the run to fail.
    fixture::write_file(dir.file("in.dat"), typical_file());
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments) arguments.push_back(expand(argument, dir));

    const run_binary::outcome result = run_binary::run_converter(arguments);
    EXPECT_EQ(result.out, c.echoed ? echo(arguments) : "");
    EXPECT_EQ(result.err, c.diagnostic);
    EXPECT_EQ(result.status, 1);
    // No entry but the input shows that neither an output nor a temporary file was made, also
    // where the arguments named one.
    EXPECT_EQ(test_support::entries(dir.path()), std::set<std::string>{"in.dat"});
  }
}

TEST(cli_full_run, typical_file_prints_the_whole_report_and_writes_the_table) {
  const fixture::temp_dir dir;
  // The output name contains a blank, which has to reach the converter as part of a single
  // argument.
  const std::vector<std::string> arguments = {dir.file("typical.dat"),
                                              dir.file("typical table.txt")};
  fixture::write_file(arguments[0], typical_file());

  const run_binary::outcome result = run_binary::run_converter(arguments);
  // The expected report is put together from the blocks written by hand, the type code 4 and the 5
  // values that the 10 sample bytes hold at 2 bytes each.
  EXPECT_EQ(result.out, echo(arguments) + listing(typical_blocks()) + "4\n" + value_count(5));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(fixture::read_file(arguments[1]), typical_table);
}

// The data block is left out here because its samples are taken from the example file itself; the
// test puts that block in front of these.
std::vector<marker_block> example_header_blocks() {
  return {
      {"datyp marker", "|CP,1,16,1,2,4,16,0,0,1,0", 10},
      {"dimen marker", "|CC,1,3,1,1", 4},
      {"ename marker", "|CN,1,31,0,0,0,19,Cylinder_Pressure_1,0,", 9},
      {"fileo marker", "|CK,1,3,1,1", 4},
      {"intro marker", "|CF,2,1,1", 3},
      {"minma marker",
       "|Cb,1,90,1,0,1,1,0,2400,0,2400,1,0.000000000000000E+00,-1.000000000000000E+02,"
       "1.000000000000000E+02",
       14},
      {"param marker", "|CG,1,5,1,1,1", 5},
      {"punit marker", "|CR,1,54,1,3.0518509475997192E-03,1.250000000000000E-02,1,3,bar", 8},
      {"sampl marker", "|CD,2,33,1.000000000000000E-04,1,1,s,0,0,0", 9},
      {"typei marker", "|NT,1,24,15,3,2024,9,41,52.250000", 8},
      {"vendo marker", "|NO,1,24,0,10,test stand,3,1.0,0,", 9},
  };
}

// The example's table computed from its sample bytes with printf's fixed format.
std::string example_table(const std::string& samples) {
  // The numbers are parsed from the same texts that the file holds, so that these doubles are the
  // ones a correct conversion of the file yields, to the last bit.
  const double step = std::strtod("1.000000000000000E-04", nullptr);
  const double factor = std::strtod("3.0518509475997192E-03", nullptr);
  const double offset = std::strtod("1.250000000000000E-02", nullptr);
  const double origin = std::strtod("0.000000000000000E+00", nullptr);
  std::string table =
      "                     Time      Cylinder_Pressure_1\n"
      "                        s                      bar\n";
  // Each sample is two bytes, low byte first; 2400 bytes give 1200 rows.
  for (std::size_t i = 0; i < samples.size() / 2; ++i) {
    // Taken as unsigned first: a negative char would be widened with its sign and set all the high
    // bits in the combination below.
    const auto low = static_cast<unsigned char>(samples[2 * i]);
    const auto high = static_cast<unsigned char>(samples[2 * i + 1]);
    // The shift works on int, and the conversion to 16 bits restores the sign: the bytes f0 ff
    // combine to 65520, which becomes -16.
    const auto count = static_cast<std::int16_t>(low | high << 8);
    // The time is computed anew from the row's number. Adding the step row by row would gather
    // rounding errors and could change the last printed digits.
    const double time = static_cast<double>(i) * step + origin;
    const double product = static_cast<double>(count) * factor;
    // Two fields of 25 characters, the newline and the terminating zero need 52 bytes. That holds
    // because a 16-bit count times this factor stays near 100 at most and so fits its field.
    char row[64];
    std::snprintf(row, sizeof row, "%25.9f%25.9f\n", time, product + offset);
    table += row;
  }
  return table;
}

// Converts the example recording from the source tree and checks its table against one computed
// here by other means, from the raw sample bytes.
TEST(cli_full_run, example_file_prints_the_whole_report_and_writes_the_table) {
  const std::string input = GRONFEL_SOURCE_DIR "/examples/example.dat";
  const std::string file = fixture::read_file(input);
  const std::string data_head = "|CS,1,2400,1,";
  const std::size_t data_at = file.find(data_head);
  // These two assertions guard the arithmetic below: without the head the position would be npos,
  // and without the closing ';' the last byte of the samples would be dropped.
  ASSERT_NE(data_at, std::string::npos);
  ASSERT_TRUE(file.ends_with(';'));
  // The samples lie between the end of the head and the file's final ';', which is the 1
  // subtracted here.
  const std::string samples =
      file.substr(data_at + data_head.size(), file.size() - 1 - data_at - data_head.size());
  ASSERT_EQ(samples.size(), 2400u);

  const fixture::temp_dir dir;
  const std::vector<std::string> arguments = {input, dir.file("example.txt")};
  // The data block comes first in the listing. It counts 4 elements however many commas the
  // samples contain.
  std::vector<marker_block> blocks = {{"datas marker", data_head + samples, 4}};
  for (const marker_block& block : example_header_blocks()) blocks.push_back(block);

  const run_binary::outcome result = run_binary::run_converter(arguments);
  EXPECT_EQ(result.out, echo(arguments) + listing(blocks) + "4\n" + value_count(1200));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(fixture::read_file(arguments[1]), example_table(samples));
}

// The lines of one marker block of the listing, from its size line to its empty last line.
std::string section_of(const std::string& console, const std::string& name) {
  // The name is searched for behind a line break and with its colon, so that other text containing
  // it doesn't match. An absent block gives an empty string, which fails the comparison in the
  // test instead of throwing.
  const std::size_t begin = console.find("\n" + name + " : ");
  if (begin == std::string::npos) return "";
  // Searched from the block's start, which makes it this block's count line and not that of an
  // earlier one.
  const std::size_t count_line = console.find("number of elements in segment: ", begin);
  if (count_line == std::string::npos) return "";
  // The end has to be looked for behind the count line, because an empty line also stands in front
  // of it. The 2 takes in both closing newlines, and the 1 leaves out the line break before the
  // name.
  return console.substr(begin + 1, console.find("\n\n", count_line) + 2 - begin - 1);
}

// Pins the dump's edges with rows written out by hand: a bare key, exactly one row, one byte more,
// more than the dump shows, no block at all, and bytes at the borders of the visible range.
TEST(cli_dump_layout, rows_follow_the_segment_size) {
  struct case_type {
    std::string name;
    std::function<void(fixture::description&)> change;
    std::string marker;
    std::size_t size;
    std::vector<std::string> rows;
    std::size_t elements;
    std::size_t values;
    std::string warning = "";  // after "gronfel: INPUT: warning: "
  };
  // The six bytes of "|CF,1," and 26 times x make exactly the 32 bytes of one row.
  const std::string head_hex = "7c 43 46 2c 31 2c " + repeated("78 ", 26);  // |CF,1, and 26 x
  const std::string head_characters = "|CF,1," + std::string(26, 'x');
  const std::string full_x_row = repeated("78 ", 32) + "    " + std::string(32, 'x');
  // The first row and 15 rows of x are the 512 bytes shown; the blank row for the empty rest comes
  // after them. Segments of 606 and of 5006 bytes share these rows, and just their size lines
  // differ.
  std::vector<std::string> long_rows = {head_hex + "    " + head_characters};
  for (int i = 0; i < 15; ++i) long_rows.push_back(full_x_row);
  long_rows.push_back(blanks(100));
  const std::vector<case_type> cases = {
      {"key directly followed by ';'",
       [](auto& desc) { fixture::set_block(desc, "|CF", "|CF"); },
       "intro marker",
       3,
       {"7c 43 46" + blanks(92) + "|CF"},
       1,
       5},
      {"32 bytes",
       [](auto& desc) { fixture::set_block(desc, "|CF", "|CF,1," + std::string(26, 'x')); },
       "intro marker",
       32,
       {head_hex + "    " + head_characters, blanks(100)},
       2,
       5},
      {"33 bytes",
       [](auto& desc) { fixture::set_block(desc, "|CF", "|CF,1," + std::string(27, 'x')); },
       "intro marker",
       33,
       {head_hex + "    " + head_characters, "78" + blanks(98) + "x"},
       2,
       5},
      {"more than 512 bytes",
       [](auto& desc) { fixture::set_block(desc, "|CF", "|CF,1," + std::string(600, 'x')); },
       "intro marker", 606, long_rows, 2, 5},
      {"block longer than 4 KiB before its ';'",
       [](auto& desc) { fixture::set_block(desc, "|CF", "|CF,1," + std::string(5000, 'x')); },
       "intro marker", 5006, long_rows, 2, 5},
      {"missing marker",
       [](auto& desc) { fixture::remove_block(desc, "|CF"); },
       "intro marker",
       0,
       {blanks(100)},
       1,
       5},
      {"bytes shown as characters or dots",
       [](auto& desc) { desc.samples = "\x20\x21\x7e\x7f\x0a\xff"; },
       "datas marker",
       16,
       {"7c 43 53 2c 31 2c 36 2c 31 2c 20 21 7e 7f 0a ff" + blanks(53) + "|CS,1,6,1,.!~..."},
       4,
       3},
      {"ordinary key without ';' after it",
       [](auto& desc) {
         // With the block moved behind the samples, everything up to the byte before the last
         // counts as samples: 10 bytes of the recording, 3 of ";" CR LF and 9 of "|NO,1,2,a" are
         // 22 bytes, or 11 values. The block itself runs to the end of the file and keeps its
         // final b.
         fixture::remove_block(desc, "|NO");
         desc.tail = ";\r\n|NO,1,2,ab";
       },
       "vendo marker",
       10,
       {"7c 4e 4f 2c 31 2c 32 2c 61 62" + blanks(71) + "|NO,1,2,ab"},
       3,
       11,
       "the file does not end with the |CS block's ';' (its last byte is 0x62): it may be cut "
       "short; 22 sample bytes converted"},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::temp_dir dir;
    const auto [file, arguments, result] = run_on_changed(dir, c.change);
    // The whole report is compared with text derived from the file's bytes; the section below is
    // then compared with the case's own rows, which would reveal an error that dump_row or
    // block_text shares with the converter.
    EXPECT_EQ(result.out, console_text(arguments, file, reached::value_count, 4, c.values));
    std::string section =
        c.marker + " : " + std::to_string(c.size) + "\n" + std::string(95, '-') + "\n";
    // The rows of the case carry no newline, so each gets its own here, the row of blanks
    // included.
    for (const std::string& row : c.rows) section += row + "\n";
    section += "\nnumber of elements in segment: " + std::to_string(c.elements) + "\n\n";
    EXPECT_EQ(section_of(result.out, c.marker), section);
    EXPECT_EQ(result.err, warning_line(arguments[0], c.warning));
    EXPECT_EQ(result.status, 0);
  }
}

// The tables are written out character by character, as the exact layout is what is tested: two
// right-aligned fields of 25 with 9 decimals.
TEST(cli_table_file, holds_the_header_and_one_row_per_sample) {
  struct case_type {
    std::string name;
    std::function<fixture::description()> make;
    std::string table;
  };
  const std::string header =
      "                     Time            Pressure_Cyl1\n"
      "                        s                      bar\n";
  const std::vector<case_type> cases = {
      {"doubles, time step with a unit after it, origin 10, negative zero",
       [] {
         fixture::description desc = fixture::typical(8);
         desc.samples = fixture::le_bytes({1.5, -0.25, -0.0});
         // The number is read up to the first character that doesn't belong to it, so the unit
         // does no harm: the step is 0.5 and, with the origin 10, the rows stand at 10, 10.5 and
         // 11. The sample -0.0 is expected without a sign.
         fixture::set_element(desc, "|CD", 2, "0.5s");
         fixture::set_element(desc, "|Cb", 11, "10");
         return desc;
       },
       header + "             10.000000000              1.500000000\n"
                "             10.500000000             -0.250000000\n"
                "             11.000000000              0.000000000\n"},
      {"infinities and NaN",
       [] {
         fixture::description desc = fixture::typical(8);
         const double infinity = std::numeric_limits<double>::infinity();
         desc.samples = fixture::le_bytes({infinity, -infinity, std::nan("")});
         return desc;
       },
       header + "              0.250000000                      inf\n"
                "              0.250100000                     -inf\n"
                "              0.250200000                      nan\n"},
      {"a number wider than the field is set off by one blank",
       [] {
         fixture::description desc = fixture::typical(6);
         // The smallest 64-bit integer is -2 to the power of 63, which a double holds exactly. It
         // takes 30 characters with its decimals, 5 more than the field, and without a blank it
         // would run into the time.
         desc.samples = fixture::le_bytes({std::numeric_limits<std::int64_t>::min()});
         return desc;
       },
       header + "              0.250000000 -9223372036854775808.000000000\n"},
      {"no samples, long channel name, multi-byte units",
       [] {
         fixture::description desc = fixture::typical(7);
         // At 28 characters the name is wider than its field and is set off by one blank, as a
         // wide number is. With no samples the table is just its two header lines.
         fixture::set_element(desc, "|CN", 6, "Cylinder 1 pressure absolute");
         // The field is filled by bytes, not by visible characters: this unit is 3 bytes long and
         // gets 22 blanks, although it shows as two characters.
         fixture::set_element(desc, "|CD", 5, "\xc2\xb5s");
         // The literal is split in two because a hex escape takes in all the hex digits that
         // follow it, and the C would be read as one of them.
         fixture::set_element(desc, "|CR", 7,
                              "\xc2\xb0"
                              "C");
         return desc;
       },
       "                     Time Cylinder 1 pressure absolute\n" + blanks(22) + "\xc2\xb5s" +
           blanks(22) +
           "\xc2\xb0"
           "C\n"},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::temp_dir dir;
    const std::vector<std::string> arguments = {dir.file("in.dat"), dir.file("out.txt")};
    fixture::write_file(arguments[0], fixture::build(c.make()));

    const run_binary::outcome result = run_binary::run_converter(arguments);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fixture::read_file(arguments[1]), c.table);
  }
}

// The expression and its message, shared by the cases whose sample bytes don't divide into whole
// elements; each case adds its own numbers.
const std::string buffer_check =
    "datbuf.size()%sizeof(dattype) == 0 && \"length of buffer is not a multiple of size of "
    "datatype\"";

// Sets the width in element 5 while the code stays as it is, so that the two contradict each
// other.
fixture::description typical_with_width(int code, const char* width) {
  fixture::description desc = fixture::typical(code);
  fixture::set_element(desc, "|CP", 5, width);
  return desc;
}

// Each case breaks the recording or a path in one place and states how far the report gets, so the
// table also fixes the order of the checks: code and width are converted before the code is
// printed, the scaling is checked before the code's range, and the time step is read after the
// value count.
TEST(cli_failure, prints_one_diagnostic_after_the_complete_console_text) {
  using change_type = std::function<void(fixture::description&)>;
  struct case_type {
    std::string name;
    change_type change = [](fixture::description&) {};
    // The defaults describe the typical recording with a failure right after the listing. Cases
    // override what differs, in the order of these members, as designated initialisers require.
    reached stop = reached::listing;
    std::string diagnostic;  // after "gronfel: INPUT: "; '@' stands for the test's directory
    // False for failures to write: their diagnostics name the output path in their own text and
    // not the input.
    bool names_input = true;
    int code = 4;
    // Used just for runs that get as far as the value count; the 5 is that of the typical
    // recording.
    std::size_t values = 5;
    std::string input = "@/in.dat";
    std::string output = "@/out.txt";
  };
  auto datyp = [](std::size_t index, std::string text) {
    // The index and the text are captured by value, since the closure is called long after this
    // helper has returned.
    return [index, text](auto& desc) { fixture::set_element(desc, "|CP", index, text); };
  };
  auto punit = [](std::size_t index, std::string text) {
    return [index, text](auto& desc) { fixture::set_element(desc, "|CR", index, text); };
  };
  // Replaces the whole description, for cases that need another element type instead of one
  // changed element.
  auto replace = [](std::function<fixture::description()> make) {
    return [make](auto& desc) { desc = make(); };
  };
  auto typed = [](int code, const char* width, std::string samples) {
    return [=](auto& desc) {
      desc = typical_with_width(code, width);
      desc.samples = samples;
    };
  };
  const std::string open_check = "fin.good() && \"failed to open file\"";
  // The typical scaling factor, as the check shows it.
  const std::string typical_factor = "0.0003051850947599719";
  // The beginning shared by the messages about an unusable type code. The name in it is the
  // listing's label, while the text in brackets gives the block's key.
  const std::string stoi4 = "stoi: element 4 of \"datyp marker\" ";
  const std::string type_code_label = " (|CP element 4, the element type code)";
  const std::string width_label = " (|CP element 5, the element width)";
  // Added for numbers outside the range alone; text that is no number gets the message without it.
  const std::string int_range = ": a whole number from -2147483648 to 2147483647 is needed";
  const std::vector<case_type> cases = {
      {.name = "input names no file",
       .stop = reached::echo,
       .diagnostic = open_check + ": No such file or directory",
       .input = "@/nothing.dat"},
      {.name = "empty input path",
       .stop = reached::echo,
       .diagnostic = open_check + ": No such file or directory",
       .input = ""},
      {.name = "input below a file",
       .stop = reached::echo,
       .diagnostic = open_check + ": Not a directory",
       .input = "@/in.dat/x"},
      {.name = "input is a directory",
       .stop = reached::echo,
       .diagnostic = "cannot read: Is a directory",
       .input = "@"},
      {.name = "type code of letters",
       .change = datyp(4, "abc"),
       .diagnostic = stoi4 + "holds no number: \"abc\"" + type_code_label},
      {.name = "quote and backslash escaped",
       .change = datyp(4, "a\"b\\c"),
       .diagnostic = stoi4 + "holds no number: \"a\\\"b\\\\c\"" + type_code_label},
      {.name = "control and high bytes escaped",
       .change = datyp(4, "\t\x01\xff"),
       .diagnostic = stoi4 + "holds no number: \"\\x09\\x01\\xff\"" + type_code_label},
      {.name = "64 bytes shown whole",
       .change = datyp(4, std::string(64, 'x')),
       .diagnostic = stoi4 + "holds no number: \"" + std::string(64, 'x') + "\"" + type_code_label},
      {.name = "65 bytes cut after 64",
       .change = datyp(4, std::string(65, 'x')),
       .diagnostic = stoi4 + "holds no number: \"" + std::string(64, 'x') + "\"... (65 bytes)" +
                     type_code_label},
      {.name = "type code below the 32-bit range",
       .change = datyp(4, "-2147483649"),
       .diagnostic = stoi4 + "is out of range: \"-2147483649\"" + type_code_label + int_range},
      {.name = "width above the 32-bit range",
       .change = datyp(5, "2147483648"),
       .diagnostic = "stoi: element 5 of \"datyp marker\" is out of range: \"2147483648\"" +
                     width_label + int_range},
      {.name = "no type block",
       .change = [](auto& desc) { fixture::remove_block(desc, "|CP"); },
       .diagnostic =
           stoi4 + "holds no number: \"\"" + type_code_label + ": the file has no |CP block"},
      {.name = "type block without width",
       .change = [](auto& desc) { fixture::set_block(desc, "|CP", "|CP,1,16,1,2,4"); },
       .diagnostic = "stoi: element 5 of \"datyp marker\" holds no number: \"\"" + width_label +
                     ": the |CP block has elements 0 to 4 only"},
      {.name = "scaling flag of letters",
       .change = punit(2, "on"),
       .stop = reached::type_code,
       .diagnostic = "stoi: element 2 of \"punit marker\" holds no number: \"on\" (|CR element 2, "
                     "the scaling flag)"},
      {.name = "factor of letters",
       .change = punit(3, "x"),
       .stop = reached::type_code,
       .diagnostic = "stod: element 3 of \"punit marker\" holds no number: \"x\" (|CR element 3, "
                     "the scaling factor)"},
      {.name = "factor underflows",
       .change = punit(3, "1e-999"),
       .stop = reached::type_code,
       .diagnostic = "stod: element 3 of \"punit marker\" is out of range: \"1e-999\" (|CR element "
                     "3, the scaling factor): it is too close to 0 for a 64-bit float"},
      {.name = "offset overflows",
       .change = punit(4, "1e999"),
       .stop = reached::type_code,
       .diagnostic = "stod: element 4 of \"punit marker\" is out of range: \"1e999\" (|CR element "
                     "4, the scaling offset): it is too large for a 64-bit float"},
      {.name = "scaling off with a factor",
       .change = punit(2, "0"),
       .stop = reached::type_code,
       .diagnostic = scaling_failure("0", typical_factor, "0.0125")},
      {.name = "scaling off with a factor one step above 1, shown exactly",
       .change =
           [](auto& desc) {
             // The text is the next double above 1. The offset is set to 0 as well, so that the
             // factor alone breaks the check, and the message has to show enough digits for it not
             // to look like 1.
             fixture::set_element(desc, "|CR", 2, "0");
             fixture::set_element(desc, "|CR", 3, "1.0000000000000002");
             fixture::set_element(desc, "|CR", 4, "0");
           },
       .stop = reached::type_code,
       .diagnostic = scaling_failure("0", "1.0000000000000002", "0")},
      {.name = "scaling on with NaN factor and an offset of -0",
       .change =
           [](auto& desc) {
             // The scaling flag stays at 1. The message keeps the signs of both values, the NaN's
             // and the zero's.
             fixture::set_element(desc, "|CR", 3, "-nan");
             fixture::set_element(desc, "|CR", 4, "-0.0");
           },
       .stop = reached::type_code,
       .diagnostic = scaling_failure("1", "-nan", "-0")},
      {.name = "type code 9",
       .change = datyp(4, "9"),
       .stop = reached::type_code,
       .diagnostic =
           "dattype > 2 && dattype < 9: the element type code (|CP element 4) is 9; known "
           "codes are 3 to 8",
       .code = 9},
      {.name = "type code 2",
       .change = datyp(4, "2"),
       .stop = reached::type_code,
       .diagnostic =
           "dattype > 2 && dattype < 9: the element type code (|CP element 4) is 2; known "
           "codes are 3 to 8",
       .code = 2},
      {.name = "type code 9 with a failing scaling",
       .change =
           [](auto& desc) {
             // Two faults at once, to show which is reported: the scaling's diagnostic comes and
             // the unknown type code isn't mentioned, although it has been printed.
             fixture::set_element(desc, "|CP", 4, "9");
             fixture::set_element(desc, "|CR", 2, "2");
           },
       .stop = reached::type_code,
       .diagnostic = scaling_failure("2", typical_factor, "0.0125"),
       .code = 9},
      {.name = "u16 of 32 bits",
       .change = replace([] { return typical_with_width(3, "32"); }),
       .stop = reached::type_code,
       .diagnostic = "sizeof(unsigned short int)*8 == typesize: the element width (|CP element 5) "
                     "is 32 bits; type code 3 (unsigned 16-bit integer) needs 16",
       .code = 3},
      {.name = "i16 of 8 bits",
       .change = datyp(5, "8"),
       .stop = reached::type_code,
       .diagnostic = "sizeof(signed short int)*8 == typesize: the element width (|CP element 5) is "
                     "8 bits; type code 4 (signed 16-bit integer) needs 16"},
      {.name = "u64 of 32 bits",
       .change = replace([] { return typical_with_width(5, "32"); }),
       .stop = reached::type_code,
       .diagnostic = "sizeof(unsigned long int)*8 == typesize: the element width (|CP element 5) "
                     "is 32 bits; type code 5 (unsigned 64-bit integer) needs 64",
       .code = 5},
      {.name = "i64 of 16 bits",
       .change = replace([] { return typical_with_width(6, "16"); }),
       .stop = reached::type_code,
       .diagnostic = "sizeof(signed long int)*8 == typesize: the element width (|CP element 5) is "
                     "16 bits; type code 6 (signed 64-bit integer) needs 64",
       .code = 6},
      {.name = "f32 of 64 bits",
       .change = replace([] { return typical_with_width(7, "64"); }),
       .stop = reached::type_code,
       .diagnostic = "sizeof(float)*8 == typesize: the element width (|CP element 5) is 64 bits; "
                     "type code 7 (32-bit float) needs 32",
       .code = 7},
      {.name = "f64 of 32 bits",
       .change = replace([] { return typical_with_width(8, "32"); }),
       .stop = reached::type_code,
       .diagnostic = "sizeof(double)*8 == typesize: the element width (|CP element 5) is 32 bits; "
                     "type code 8 (64-bit float) needs 64",
       .code = 8},
      {.name = "i16 samples of 3 bytes",
       .change = [](auto& desc) { desc.samples = "abc"; },
       .stop = reached::type_code,
       .diagnostic = buffer_check +
                     ": the samples (|CS element 3) are 3 bytes, which is 1 sample of type code 4 "
                     "(signed 16-bit integer, 2 bytes each) and 1 byte over"},
      {.name = "f32 samples of 6 bytes",
       .change = typed(7, "32", "abcdef"),
       .stop = reached::type_code,
       .diagnostic = buffer_check +
                     ": the samples (|CS element 3) are 6 bytes, which is 1 sample of type code 7 "
                     "(32-bit float, 4 bytes each) and 2 bytes over",
       .code = 7},
      {.name = "time step of letters",
       .change = [](auto& desc) { fixture::set_element(desc, "|CD", 2, "s"); },
       .stop = reached::value_count,
       .diagnostic = "stod: element 2 of \"sampl marker\" holds no number: \"s\" (|CD element 2, "
                     "the time step)"},
      {.name = "time step missing",
       .change = [](auto& desc) { fixture::set_block(desc, "|CD", "|CD,2"); },
       .stop = reached::value_count,
       .diagnostic = "stod: element 2 of \"sampl marker\" holds no number: \"\" (|CD element 2, "
                     "the time step): the |CD block has element 0 only"},
      {.name = "time origin overflows",
       .change = [](auto& desc) { fixture::set_element(desc, "|Cb", 11, "1e400"); },
       .stop = reached::value_count,
       .diagnostic = "stod: element 11 of \"minma marker\" is out of range: \"1e400\" (|Cb element "
                     "11, the time of the first sample): it is too large for a 64-bit float"},
      {.name = "empty file",
       .change =
           [](auto& desc) {
             // The head and the tail are cleared one by one because an input of no bytes at all is
             // wanted.
             desc = fixture::description{};
             desc.data_head.clear();
             desc.tail.clear();
           },
       .diagnostic = stoi4 + "holds no number: \"\"" + type_code_label +
                     ": the file has no |CP block: is it a recording?"},
      {.name = "a text file",
       .change =
           [](auto& desc) {
             desc = fixture::description{};
             // Free text put in the place of the data head, so that the file has content but none
             // of the blocks.
             desc.data_head = "time,value\n0.1,2.5\n";
             desc.tail.clear();
           },
       .diagnostic = stoi4 + "holds no number: \"\"" + type_code_label +
                     ": the file has no |CP block: is it a recording?"},
      {.name = "cut inside the samples, not at a whole sample",
       .change =
           [](auto& desc) {
             // Without the closing ';' the eighth byte is taken for the block's end. That leaves 7
             // bytes, which is 3 samples of 2 bytes and 1 byte over.
             desc.samples.resize(8);
             desc.tail.clear();
           },
       .stop = reached::type_code,
       .diagnostic = buffer_check +
                     ": the samples (|CS element 3) are 7 bytes, which is 3 samples of type code 4 "
                     "(signed 16-bit integer, 2 bytes each) and 1 byte over; the file does not "
                     "end with the |CS block's ';' (its last byte is 0x00): it may be cut short"},
      {.name = "cut inside the samples, the output cannot be written: no warning",
       .change =
           [](auto& desc) {
             // Here 6 bytes remain, 3 whole samples, so the run gets past the length check and
             // fails at the output. The warning belongs to a finished table and is not expected.
             desc.samples.resize(7);
             desc.tail.clear();
           },
       .stop = reached::value_count,
       .diagnostic = "cannot write '@/missing/out.txt': No such file or directory",
       .names_input = false,
       .values = 3,
       .output = "@/missing/out.txt"},
      {.name = "output directory missing",
       .stop = reached::value_count,
       .diagnostic = "cannot write '@/missing/out.txt': No such file or directory",
       .names_input = false,
       .output = "@/missing/out.txt"},
      {.name = "output is a directory",
       .stop = reached::value_count,
       .diagnostic = "cannot write '@': Is a directory",
       .names_input = false,
       .output = "@"},
      {.name = "output device full",
       .stop = reached::value_count,
       .diagnostic = "cannot write '/dev/full': No space left on device",
       .names_input = false,
       .output = "/dev/full"},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::temp_dir dir;
    fixture::description desc = typical_description();
    c.change(desc);
    // Built once, for the input on disk and for the expected listing alike. Cases with another
    // input path leave this file unused, and they stop at the echo.
    const std::string file = fixture::build(desc);
    fixture::write_file(dir.file("in.dat"), file);
    const std::vector<std::string> arguments = {expand(c.input, dir), expand(c.output, dir)};
    const std::string named = c.names_input ? arguments[0] + ": " : "";

    const run_binary::outcome result = run_binary::run_converter(arguments);
    EXPECT_EQ(result.out, console_text(arguments, file, c.stop, c.code, c.values));
    // Compared as a whole, so a second line on standard error, such as a warning beside the
    // diagnostic, fails the case.
    EXPECT_EQ(result.err, "gronfel: " + named + expand(c.diagnostic, dir) + "\n");
    EXPECT_EQ(result.status, 1);
    // A failed run leaves neither a table nor a temporary file behind, also when it got as far as
    // writing.
    EXPECT_EQ(test_support::entries(dir.path()), std::set<std::string>{"in.dat"});
  }
}

// The typical table's header and its first `rows` rows.
std::string typical_rows(std::size_t rows) {
  std::size_t end = 0;
  // The two header lines are counted with the rows, so 3 rows end after the fifth newline. More
  // rows than the table has would turn npos into 0 and start again from the top, hence at most 5
  // may be asked for.
  for (std::size_t line = 0; line < rows + 2; ++line) end = typical_table.find('\n', end) + 1;
  return typical_table.substr(0, end);
}

// A file whose last byte is not the data block's ';', or that has no |CS block, converts as it
// always has and says so in one line on standard error.
TEST(cli_warning, a_file_that_may_be_cut_short_converts_with_one_warning) {
  struct case_type {
    std::string name;
    std::function<void(fixture::description&)> change;
    std::string table;
    std::string warning;  // after "gronfel: INPUT: warning: "; empty: none
    int code = 4;
    std::size_t values = 0;
  };
  // The last byte kept is taken for the closing ';' and lost as a sample: 7 bytes convert as 6,
  // which is 3 rows, and a single byte converts as none. That lost byte is the one the warning
  // quotes.
  const auto cut_after = [](std::size_t bytes) {
    return [bytes](fixture::description& desc) {
      desc.samples.resize(bytes);
      desc.tail.clear();
    };
  };
  // Ends the file inside or right after the data head, which is why the expected byte is the last
  // character of the head: 0x2c for a comma, 0x30 for a zero, 0x53 for S.
  const auto data_head = [](std::string head) {
    return [head](fixture::description& desc) {
      desc.data_head = head;
      desc.samples.clear();
      desc.tail.clear();
    };
  };
  const std::string cut = "the file does not end with the |CS block's ';' (its last byte is ";
  // The byte's value goes between the two texts, so the cases join them around it.
  const std::string before = "): it may be cut short before the samples begin; ";
  const std::string no_data = "the file has no |CS block: 0 sample bytes converted";
  const std::vector<case_type> cases = {
      {"cut after 7 of 10 sample bytes", cut_after(7), typical_rows(3),
       cut + "0x8c): it may be cut short; 6 sample bytes converted", 4, 3},
      {"cut after 9 of 10 sample bytes", cut_after(9), typical_rows(4),
       cut + "0x0c): it may be cut short; 8 sample bytes converted", 4, 4},
      {"cut after the first sample byte", cut_after(1), typical_rows(0),
       cut + "0x09): it may be cut short; 0 sample bytes converted"},
      {"cut after the data head's fourth comma", data_head("|CS,1,10,1,"), typical_rows(0),
       cut + "0x2c" + before + "0 sample bytes converted"},
      {"cut inside the data head", data_head("|CS,1,10"), typical_rows(0),
       cut + "0x30" + before + "0 sample bytes converted"},
      {"cut after the data key", data_head("|CS"), typical_rows(0),
       cut + "0x53" + before + "0 sample bytes converted"},
      {"CR LF after the final ';': both but the LF are samples",
       [](fixture::description& desc) {
         desc = fixture::typical(3);
         // The samples are 01 00 02 00, followed by the ';' and the CR as data: 3b 0d is 0x0d3b,
         // or 3387. The LF is the last byte and is left out, hence 6 sample bytes and 3 values.
         desc.samples = fixture::le_bytes<std::uint16_t>({1, 2});
         desc.tail = ";\r\n";
       },
       "                     Time            Pressure_Cyl1\n"
       "                        s                      bar\n"
       "              0.250000000              1.000000000\n"
       "              0.250100000              2.000000000\n"
       "              0.250200000           3387.000000000\n",
       cut + "0x0a): it may be cut short; 6 sample bytes converted", 3, 3},
      {"no |CS block after a block closed by ';' CR LF", data_head(""), typical_rows(0), no_data},
      {"no |CS block, the file ends with ';'",
       [](fixture::description& desc) {
         desc.data_head.clear();
         desc.samples.clear();
         // Shortens what stands between the blocks to its first character, so that the file ends
         // with the ';' of an ordinary block. The final byte alone then can't tell that the data
         // block is absent.
         desc.separator.resize(1);
       },
       typical_rows(0), no_data},
      {"complete, no samples", [](fixture::description& desc) { desc.samples.clear(); },
       typical_rows(0), ""},
      {"complete", [](fixture::description&) {}, typical_table, "", 4, 5},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::temp_dir dir;
    const auto [file, arguments, result] = run_on_changed(dir, c.change);
    EXPECT_EQ(result.out, console_text(arguments, file, reached::value_count, c.code, c.values));
    EXPECT_EQ(result.err, warning_line(arguments[0], c.warning));
    // A warning doesn't change the exit status; the table counts as written.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fixture::read_file(arguments[1]), c.table);
  }
}

// A file of procfs or sysfs gives a size that is not its length (0, or a page for every sysfs
// file): it is read whole, as a pipe is. A text file there is no recording; a recording in the
// converter's own environment converts from /proc/self/environ, with the warning for a file
// whose last byte (the environment's closing zero) is not the data block's ';'.
TEST(cli_inputs, a_file_of_procfs_or_sysfs_is_read_whole) {
  const std::string no_recording =
      ": stoi: element 4 of \"datyp marker\" holds no number: \"\" (|CP element 4, the element "
      "type code): the file has no |CP block: is it a recording?\n";
  for (const std::string text_file : {"/proc/self/status", "/sys/devices/system/cpu/online"}) {
    SCOPED_TRACE(text_file);
    // Skipped where the system doesn't offer the file.
    if (!fs::exists(text_file)) continue;
    const fixture::temp_dir dir;
    const run_binary::outcome result = run_binary::run_converter({text_file, dir.file("out.txt")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "gronfel: " + text_file + no_recording);
  }

  fixture::description desc = typical_description();
  // Samples without a zero byte, which would end the environment's entry.
  desc.samples = fixture::le_bytes<std::int16_t>({0x0101, 0x4142, 0x2b2c});
  // No ';' is written: the zero that ends the environment comes last and takes the place of the
  // closing byte, so that all 6 sample bytes are kept.
  desc.tail.clear();
  const std::string recording = fixture::build(desc);
  // A zero would end the environment's entry early and cut the recording short without a word.
  ASSERT_EQ(recording.find('\0'), std::string::npos);
  const fixture::temp_dir dir;
  // The zero is added by hand, so that this file ends as the environment does and gives a table to
  // compare with.
  fixture::write_file(dir.file("in.dat"), recording + '\0');
  const run_binary::outcome expected =
      run_binary::run_converter({dir.file("in.dat"), dir.file("expected.txt")});
  ASSERT_EQ(expected.status, 0) << expected.err;
  // The recording is the environment's last entry, so that the file ends with its zero.
  const run_binary::outcome result =
      run_binary::run_converter({"/proc/self/environ", dir.file("out.txt")},
                                {.environment = {"GRONFEL_RECORDING=" + recording}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, warning_line("/proc/self/environ",
                                     "the file does not end with the |CS block's ';' (its last "
                                     "byte is 0x00): it may be cut short; 6 sample bytes "
                                     "converted"));
  // The two inputs differ in what stands before the recording; equal tables show that this doesn't
  // matter and that the whole file was read.
  EXPECT_EQ(fixture::read_file(dir.file("out.txt")), fixture::read_file(dir.file("expected.txt")));
}

// The warning comes once the table is in place: after it, when both go to one stream.
TEST(cli_warning, follows_the_table_on_one_stream) {
  const fixture::temp_dir dir;
  fixture::description desc = typical_description();
  // Leaves 6 usable bytes and so 3 rows, with 0x8c as the last byte, which makes the run complete
  // but with a warning.
  desc.samples.resize(7);
  desc.tail.clear();
  const std::string input = dir.file("in.dat");
  fixture::write_file(input, fixture::build(desc));

  const run_binary::outcome result =
      run_binary::process(
          {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", GRONFEL_BINARY, input, "/dev/stdout"})
          .wait();
  const std::string warning = "gronfel: " + input +
                              ": warning: the file does not end with the |CS block's ';' (its "
                              "last byte is 0x8c): it may be cut short; 6 sample bytes converted\n";
  // Just the end of the stream is compared: the last rows and then the warning, with nothing in
  // between or after.
  EXPECT_TRUE(result.out.ends_with(typical_rows(3) + warning)) << result.out;
  EXPECT_EQ(result.status, 0);
}

// Every diagnostic and the warning keep a file name on one line; the argument echo shows it as
// given.
TEST(cli_file_names, bytes_that_would_break_the_line_are_escaped) {
  struct case_type {
    // The raw name on disk, as passed on the command line.
    std::string name;
    // The same name as a diagnostic has to show it. Directory and name are joined alike for both,
    // so the temporary directory's path must need no escape.
    std::string shown;
  };
  // Bytes that are escaped are those that could break or redraw a line, among them the two-byte
  // next line, the three-byte line separator and a lone 0x9b. Printable UTF-8 and Latin-1 letters
  // stay, and so does a backslash, which is doubled in the quoted element texts of other
  // diagnostics but not in a file name.
  const std::vector<case_type> cases = {
      {"line\nfeed.dat", "line\\nfeed.dat"},
      {"carriage\rreturn.dat", "carriage\\rreturn.dat"},
      {"tab\t.dat", "tab\\t.dat"},
      {"escape \x1b[31mred.dat", "escape \\x1b[31mred.dat"},
      {"bell\x07 del\x7f.dat", "bell\\x07 del\\x7f.dat"},
      {"next line \xc2\x85.dat", "next line \\xc2\\x85.dat"},
      {"line separator \xe2\x80\xa8.dat", "line separator \\xe2\\x80\\xa8.dat"},
      {"8-bit CSI \x9b.dat", "8-bit CSI \\x9b.dat"},
      {"UTF-8 \xc3\xbc and Latin-1 \xfc stay.dat", "UTF-8 \xc3\xbc and Latin-1 \xfc stay.dat"},
      {"back\\slash.dat", "back\\slash.dat"},
  };
  fixture::description cut = typical_description();
  cut.samples.resize(7);
  cut.tail.clear();
  fixture::description bad_type = typical_description();
  fixture::set_element(bad_type, "|CP", 4, "9");
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.shown);
    const fixture::temp_dir dir;
    const std::string input = dir.file(c.name);
    const std::string shown_input = dir.file(c.shown);
    const std::string output = dir.file("out.txt");
    // The directory "missing" is never made, so opening this output has to fail.
    const std::string missing_output = dir.file("missing/" + c.name);

    // This run has to come before the first write_file below, as it needs the input to be absent.
    const run_binary::outcome missing = run_binary::run_converter({input, output});
    EXPECT_EQ(missing.out, echo({input, output}));
    EXPECT_EQ(missing.err,
              "gronfel: " + shown_input +
                  ": fin.good() && \"failed to open file\": No such file or directory\n");
    fixture::write_file(input, fixture::build(bad_type));
    EXPECT_EQ(run_binary::run_converter({input, output}).err,
              "gronfel: " + shown_input +
                  ": dattype > 2 && dattype < 9: the element type code (|CP element 4) is 9; known "
                  "codes are 3 to 8\n");
    // Overwrites the input under the same name, so that the three kinds of message are checked
    // with the same path.
    fixture::write_file(input, fixture::build(cut));
    EXPECT_EQ(run_binary::run_converter({input, output}).err,
              "gronfel: " + shown_input +
                  ": warning: the file does not end with the |CS block's ';' (its last byte is "
                  "0x8c): it may be cut short; 6 sample bytes converted\n");
    // The input is still the cut one, but the output fails, so the one line expected is about the
    // output path and not the warning.
    EXPECT_EQ(run_binary::run_converter({input, missing_output}).err,
              "gronfel: cannot write '" + dir.file("missing/" + c.shown) +
                  "': No such file or directory\n");
  }
}

// On one stream, as a terminal or `2>&1` shows them, the report printed so far is out before the
// diagnostic: the type code line too, when the scaling read after it fails.
TEST(cli_failure, the_report_so_far_comes_before_the_diagnostic_on_one_stream) {
  struct case_type {
    std::string name;
    std::function<void(fixture::description&)> change;
    reached stop;
    std::string input = "@/in.dat";
    std::string output = "@/out.txt";
  };
  const std::vector<case_type> cases = {
      {"bad factor after a good type code",
       [](auto& desc) { fixture::set_element(desc, "|CR", 3, "x"); }, reached::type_code},
      {"bad time step", [](auto& desc) { fixture::set_element(desc, "|CD", 2, "s"); },
       reached::value_count},
      {"input missing", [](auto&) {}, reached::echo, "@/nothing.dat"},
      {"output directory missing", [](auto&) {}, reached::value_count, "@/in.dat",
       "@/missing/out.txt"},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::temp_dir dir;
    fixture::description desc = typical_description();
    c.change(desc);
    const std::string file = fixture::build(desc);
    fixture::write_file(dir.file("in.dat"), file);
    const std::vector<std::string> arguments = {expand(c.input, dir), expand(c.output, dir)};
    // Run first with the two streams captured apart, which gives the exact texts to expect when
    // they are merged.
    const run_binary::outcome apart = run_binary::run_converter(arguments);
    // The shell joins standard error to standard output and then becomes the converter: the first
    // word after the script is $0, the program, and the rest are its arguments.
    std::vector<std::string> together = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                         GRONFEL_BINARY};
    together.insert(together.end(), arguments.begin(), arguments.end());

    const run_binary::outcome result = run_binary::process(together).wait();
    EXPECT_EQ(apart.out, console_text(arguments, file, c.stop, 4, 5));
    EXPECT_TRUE(apart.err.starts_with("gronfel: ")) << apart.err;
    // Holds only if the report is flushed before the diagnostic is written. Text still held in a
    // buffer would come out after it, or be mixed with it.
    EXPECT_EQ(result.out, apart.out + apart.err);
    EXPECT_EQ(result.status, 1);
  }
}

}  // namespace

namespace {

// The converter run with these resource limits.
run_binary::outcome run_limited(int resource, std::uint64_t kib,
                                const std::vector<std::string>& arguments) {
  // Resource limits count in bytes, while the callers give KiB.
  return run_binary::run_converter(arguments, {.limits = {{resource, kib * 1024}}});
}

TEST(cli_limits, a_256_KiB_stack_runs_the_whole_conversion) {
  const fixture::temp_dir dir;
  fixture::write_file(dir.file("in.dat"), typical_file());

  const std::vector<std::string> arguments = {dir.file("in.dat"), dir.file("out.txt")};
  // The results are compared in full, so the limit may neither crash the run nor alter a byte of
  // the report or the table.
  const run_binary::outcome result = run_limited(RLIMIT_STACK, 256, arguments);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, echo(arguments) + listing(typical_blocks()) + "4\n" + value_count(5));
  EXPECT_EQ(fixture::read_file(dir.file("out.txt")), typical_table);
}

// The converter started by a shell that set this stack limit, with an environment of 1,200
// bytes of its own: under a stack of a few KiB the dynamic loader of any program needs what a
// few KiB more would take, before the program's own code runs.
run_binary::outcome run_with_stack_limit(std::uint64_t kib,
                                         const std::vector<std::string>& arguments) {
  // The empty environment and the fixed entry, 12 characters of name and sign plus 1188, make the
  // stack's contents the same on any machine. The shell lowers the limit for itself, and the exec
  // passes it on to the converter.
  std::vector<std::string> command = {
      "/usr/bin/env", "-i", "ENVIRONMENT=" + std::string(1188, 'x'),
      "/bin/sh",      "-c", "ulimit -s " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
      GRONFEL_BINARY};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_binary::process(command).wait();
}

// Under the smallest stack limit a program starts with, 16 KiB, the kernel's random offset of the
// stack's start (up to 8 KiB) and the dynamic loader's first lookups of library functions leave
// the main thread a few KiB, so a run that needs more fails at random: each run ends as it would
// with any stack, a table on several threads, a failure and a usage error alike.
TEST(cli_limits, a_16_KiB_stack_never_crashes) {
  // Skipped there because the runs would fail before the converter's own code begins.
  if (test_support::address_sanitizer)
    GTEST_SKIP() << "the sanitizers' runtime needs more stack than that to start";
  const fixture::temp_dir dir;
  const std::string input = dir.file("in.dat");
  // Five chunks of rows, a thread each up to four.
  fixture::write_generated(input, 4, 100'000);
  // Converted without the limit, to get the table that the limited runs have to equal.
  ASSERT_EQ(run_binary::run_converter({input, dir.file("reference.txt")}).status, 0);
  const std::string reference = fixture::read_file(dir.file("reference.txt"));
  fixture::write_file(dir.file("empty.dat"), "");
  struct case_type {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    // How often the case is repeated. The space left differs from run to run, so a single success
    // proves little.
    int runs;
  };
  const std::vector<case_type> cases = {
      {"a table", {input, dir.file("out.txt")}, 0, 12},
      {"an input that is no recording", {dir.file("empty.dat"), dir.file("out.txt")}, 1, 40},
      {"no output path", {input}, 1, 8},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < c.runs; ++run) {
      // A table left by the run before would otherwise pass for the result of this one.
      fs::remove(dir.file("out.txt"));
      const run_binary::outcome result = run_with_stack_limit(16, c.arguments);
      ASSERT_EQ(result.signal, 0) << "run " << run;
      ASSERT_EQ(result.status, c.status) << result.err;
      if (c.status == 0) {
        // Compared as a truth value, so that a difference doesn't print two tables of 100,000
        // rows.
        ASSERT_TRUE(fixture::read_file(dir.file("out.txt")) == reference);
      }
    }
  }
}

// A recording is never refused for its size: the run reads its header blocks and the samples a
// chunk at a time, so a terabyte of 16-bit samples gets as far as the table's first write.
TEST(cli_limits, an_input_larger_than_memory_is_converted_as_far_as_its_output_goes) {
  const fixture::temp_dir dir;
  const std::string input = dir.file("huge.dat");
  fixture::description desc = fixture::typical(4);
  desc.samples = "";
  const std::string header = fixture::build(desc);
  fixture::write_file(input, header);
  // The samples run from the fourth comma of the data block to the file's last byte, left out.
  std::size_t samples_start = header.find("|CS");
  // Each step continues behind the comma just found, so the position ends on the first byte after
  // the fourth one.
  for (int comma = 0; comma < 4; ++comma) samples_start = header.find(',', samples_start) + 1;
  // The 1 is the last byte, which isn't a sample. The remainder makes the rest even: from an odd
  // start it adds one byte, so that the samples divide into whole 16-bit values and the length
  // check passes.
  const off_t size = (off_t{1} << 40) + static_cast<off_t>(samples_start % 2) + 1;
  // Extending the file this way leaves a hole that reads as zeros and takes up hardly any disk
  // space.
  if (::truncate(input.c_str(), size) != 0) {
    if (errno == EFBIG) GTEST_SKIP() << "the test directory's file system holds no 1 TiB file";
    FAIL() << "truncate: " << std::strerror(errno);
  }

  // The device refuses the first write, which ends the run; a real output would need some 550
  // billion rows.
  const run_binary::outcome result = run_binary::run_converter({input, "/dev/full"});
  EXPECT_EQ(result.status, 1);
  // The count is printed before the output is written, so it shows that the full size was accepted
  // although no row was stored.
  const std::uint64_t samples = (static_cast<std::uint64_t>(size) - 1 - samples_start) / 2;
  EXPECT_NE(result.out.find("\nsize of data array: " + std::to_string(samples) + "\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.err, "gronfel: cannot write '/dev/full': No space left on device\n");
  EXPECT_EQ(test_support::entries(dir.path()), std::set<std::string>{"huge.dat"});
}

// The smallest address space, in KiB, in which the program starts and checks its arguments.
std::uint64_t least_address_space_kib() {
  // Bisection between a limit at which the start is taken to fail, 1 MiB, and one at which it is
  // taken to succeed, 1 GiB. Neither end is tried, so the true value has to lie between them;
  // about 17 runs narrow the gap to 8 KiB.
  std::uint64_t fails = 1024;
  std::uint64_t starts = 1 << 20;
  while (starts - fails > 8) {
    const std::uint64_t middle = (fails + starts) / 2;
    // Without arguments the program prints its usage text as soon as its own code runs. Any other
    // output means that it didn't get there, and the lower bound moves up instead of the upper
    // one.
    const bool started = run_limited(RLIMIT_AS, middle, {}).err == usage_check;
    (started ? starts : fails) = middle;
  }
  // The upper bound is returned, as it is the one at which a start was seen.
  return starts;
}

// Wherever the address space runs out, the run ends complete or with the out-of-memory
// diagnostic: never a signal, never std::terminate. Limits too low for the dynamic loader end
// before the program starts and are left out.
TEST(cli_limits, every_address_space_limit_ends_complete_or_out_of_memory) {
  if (test_support::address_sanitizer)
    GTEST_SKIP() << "the sanitizers need the whole address space";
  const fixture::temp_dir dir;
  const std::string input = dir.file("in.dat");
  fixture::write_generated(input, 4, 200000);
  const std::string complete = dir.file("complete.txt");
  ASSERT_EQ(run_binary::run_converter({input, complete}).status, 0);
  const std::string table = fixture::read_file(complete);

  // Just the beginning is fixed, because the diagnostic may go on with details.
  const std::string out_of_memory = "gronfel: " + input + ": out of memory";
  std::size_t completed = 0;
  std::size_t refused = 0;
  // Fine steps where the program starts, where the runtime takes its own reserves, then coarse
  // ones through the stages up to complete runs.
  const std::uint64_t start = least_address_space_kib();
  std::vector<std::uint64_t> limits;
  // Begins 64 KiB below the smallest start, to cover the edge itself; these are 36 limits in steps
  // of 16 KiB.
  for (std::uint64_t kib = start - 64; kib < start + 512; kib += 16) limits.push_back(kib);
  // 41 more limits reach nearly 32 MiB above the start, which has to be enough for at least one
  // complete run.
  for (std::uint64_t kib = start + 512; kib < start + 32768; kib += 797) limits.push_back(kib);
  for (const std::uint64_t kib : limits) {
    SCOPED_TRACE(kib);
    const std::string output = dir.file("out.txt");
    const run_binary::outcome result = run_limited(RLIMIT_AS, kib, {input, output});
    ASSERT_EQ(result.signal, 0) << result.err;
    // Status 127 without a line of the converter's own is the dynamic loader giving up. If the
    // line is there, the program did start, and the run is judged like the others.
    if (result.status == 127 && result.err.find("gronfel: ") == std::string::npos) continue;
    if (result.status == 0) {
      ++completed;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(fixture::read_file(output), table);
    } else {
      ++refused;
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err.substr(0, out_of_memory.size()), out_of_memory) << result.err;
      // One newline means one line: the failure isn't reported twice and nothing is added by the
      // runtime.
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    // Removed so that the next limit can't be credited with this run's table.
    std::filesystem::remove(output);
  }
  // Both outcomes have to occur. Otherwise the limits missed the range in which memory runs out,
  // and the loop above would have proved nothing.
  EXPECT_GT(completed, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
