// The table writer: both layouts, the field rule, the time axis and the header texts, byte for
// byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "reader_of.hpp"
#include "test_support.hpp"

namespace {

using namespace std::string_literals;

constexpr double inf = std::numeric_limits<double>::infinity();

using stage_test::decoded_reader;
using test_support::blanks;

// Runs every stage on the file bytes and writes the table to output_path.
void write_table(const std::string& file, const std::string& output_path, std::int32_t precision,
                 std::int32_t width) {
  // An rvalue reader is enough here, since each call decodes the file bytes afresh. A test of
  // repeated writes has to keep its own reader instead.
  decoded_reader(file).write_data(output_path, precision, width);
}

// The typical f64 file with these samples, scaling off.
fixture::description with_values(std::vector<double> values) {
  // As the expected tables show, the typical file brings an origin of 0.25, a step of 0.0001, the
  // name Pressure_Cyl1 and the units s and bar. Cases that leave these alone rely on them, so two
  // samples get the times 0.2500 and 0.2501.
  fixture::description desc = fixture::typical(8);
  desc.samples = fixture::le_bytes<double>(values);
  return desc;
}

// Takes the description by value and returns the changed copy, so edits nest in one expression and
// the cases of a list stay independent. Elements count from 0 at the first one after the block's
// key.
fixture::description edited(fixture::description desc, std::string_view key, std::size_t index,
                            std::string_view value) {
  fixture::set_element(desc, key, index, value);
  return desc;
}

// The step goes into |CD element 2 and the origin into |Cb element 11. Both are texts rather than
// doubles, so that a case can also pass one that holds no number, such as "abc", or one out of
// range, such as "1e999".
fixture::description time_axis(std::vector<double> values, std::string step, std::string origin) {
  return edited(edited(with_values(std::move(values)), "|CD", 2, step), "|Cb", 11, origin);
}

// Swaps a whole block, which allows one that ends before the element the writer looks for:
// "|CN,1,25,0" has elements 0 to 2, while the channel name is element 6.
fixture::description replaced(fixture::description desc, std::string_view key, std::string text) {
  fixture::set_block(desc, key, std::move(text));
  return desc;
}

// One table to write and the complete file expected from it. A width above 0 asks for columns, 0
// or less for the delimited layout; a negative precision stands for six decimals.
struct table_case {
  std::string what;
  fixture::description file;
  std::int32_t precision;
  std::int32_t width;
  std::string table;
};

// Each case writes into a directory of its own, so no output of an earlier case can stand in for a
// missing one. A mismatch is reported under the case's `what`, and the remaining cases still run.
void run_cases(const std::vector<table_case>& cases) {
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::temp_dir dir;
    const std::string output = dir.file("table.txt");
    write_table(fixture::build(c.file), output, c.precision, c.width);
    EXPECT_EQ(fixture::read_file(output), c.table);
  }
}

// Both header lines fill two fields of 25 bytes: 21 + 4 and 12 + 13 here, 24 + 1 and 22 + 3 for
// the units. Nothing separates the fields, because padding already leaves a blank before a second
// text shorter than its field.
const std::string title_25 = blanks(21) + "Time" + blanks(12) + "Pressure_Cyl1\n";
const std::string units_25 = blanks(24) + "s" + blanks(22) + "bar\n";

// The field rule: a text shorter than the width is padded on its left, and any other is written
// whole. One blank then goes before it if it is the second of its line, and nothing if it is the
// first, so a line may grow but its two texts stay apart.
TEST(write_data, writes_the_column_layout) {
  const std::string name_30 = "A_channel_name_of_thirty_bytes";
  // The last letter is written \x43 because a hex escape takes in every hex digit after it, and a
  // plain C would become part of \xb0. The c of the next text is escaped for the same reason,
  // while k is no hex digit and can stand as it is.
  const std::string degree_celsius = "\xc2\xb0\x43";  // three bytes, two characters
  const std::string druck = "Dr\xc3\xbc\x63k";        // six bytes, five characters
  // The lengths around the width decide these cases. -1234567890123 with ten decimals is 1 + 13 +
  // 1 + 10 = 25 bytes, as long as the field, so the extra blank is added. With one digit fewer it
  // is 24 bytes, and its single blank is padding. 1e20 with nine decimals takes 31 bytes, so in
  // the time column it starts the line with no blank before it.
  run_cases({
      {"driver settings", with_values({1.5, -0.25}), 9, 25,
       title_25 + units_25 + blanks(14) + "0.250000000" + blanks(14) + "1.500000000\n" +
           blanks(14) + "0.250100000" + blanks(13) + "-0.250000000\n"},
      {"no samples: the two header lines alone", with_values({}), 9, 25, title_25 + units_25},
      {"a number longer than the field widens it", time_axis({1.5}, "1", "1e20"), 9, 25,
       title_25 + units_25 + "100000000000000000000.000000000" + blanks(14) + "1.500000000\n"},
      {"a value exactly as long as the field is set off by one blank",
       time_axis({-1234567890123.0}, "1", "0"), 10, 25,
       title_25 + units_25 + blanks(13) + "0.0000000000" + " -1234567890123.0000000000\n"},
      {"a value one byte shorter than the field is padded", time_axis({-123456789012.0}, "1", "0"),
       10, 25,
       title_25 + units_25 + blanks(13) + "0.0000000000" + blanks(1) +
           "-123456789012.0000000000\n"},
      {"a value of 1e14 is set off from the time", time_axis({1e14}, "1", "0"), 9, 25,
       title_25 + units_25 + blanks(14) + "0.000000000" + " 100000000000000.000000000\n"},
      {"a long time is written whole, nothing before it", time_axis({1.5, 2e14}, "1", "1e20"), 9,
       25,
       title_25 + units_25 + "100000000000000000000.000000000" + blanks(14) + "1.500000000\n" +
           "100000000000000000000.000000000 200000000000000.000000000\n"},
      {"a name longer than the field follows the Time field after one blank",
       edited(with_values({}), "|CN", 6, name_30), 9, 25,
       blanks(21) + "Time " + name_30 + "\n" + units_25},
      {"a unit of exactly the width follows the time unit after one blank",
       edited(with_values({}), "|CR", 7, std::string(25, 'u')), 9, 25,
       title_25 + blanks(24) + "s " + std::string(25, 'u') + "\n"},
      {"a time unit of the width gets nothing before it",
       edited(with_values({}), "|CD", 5, std::string(25, 't')), 9, 25,
       title_25 + std::string(25, 't') + blanks(22) + "bar\n"},
      {"header texts keep their blanks",
       edited(edited(with_values({}), "|CN", 6, " a b "), "|CD", 5, "s "), 9, 25,
       blanks(21) + "Time" + blanks(20) + " a b \n" + blanks(23) + "s " + blanks(22) + "bar\n"},
      {"multi-byte texts are padded by their bytes",
       edited(edited(with_values({}), "|CR", 7, degree_celsius), "|CN", 6, druck), 9, 25,
       blanks(21) + "Time" + blanks(19) + druck + "\n" + blanks(24) + "s" + blanks(22) +
           degree_celsius + "\n"},
      {"width 12, precision 3", with_values({1.5}), 3, 12,
       blanks(8) + "Time" + " Pressure_Cyl1\n" + blanks(11) + "s" + blanks(9) + "bar\n" +
           blanks(7) + "0.250" + blanks(7) + "1.500\n"},
      {"width 1: nothing is cut, every second field set off", with_values({1.5}), 9, 1,
       "Time Pressure_Cyl1\ns bar\n0.250000000 1.500000000\n"},
      {"infinities and NaN as printf writes them",
       time_axis({inf, -inf, std::numeric_limits<double>::quiet_NaN()}, "1", "0"), 2, 8,
       blanks(4) + "Time" + " Pressure_Cyl1\n" + blanks(7) + "s" + blanks(5) + "bar\n" + blanks(4) +
           "0.00" + blanks(5) + "inf\n" + blanks(4) + "1.00" + blanks(4) + "-inf\n" + blanks(4) +
           "2.00" + blanks(5) + "nan\n"},
  });
}

// Here nothing is padded, and the separators differ by line: a comma between the names and between
// the numbers, a semicolon between the units. Any width of 0 or less gives the same layout.
TEST(write_data, writes_the_delimited_layout) {
  // With no decimals a tie goes to the even neighbour, so 1.5 and 2.5 both become 2, and -0.5
  // becomes -0 with its sign kept.
  run_cases({
      {"width 0", with_values({1.5}), 9, 0, "Time,Pressure_Cyl1\ns;bar\n0.250000000,1.500000000\n"},
      {"negative width", with_values({1.5, -0.25}), 9, -7,
       "Time,Pressure_Cyl1\ns;bar\n0.250000000,1.500000000\n0.250100000,-0.250000000\n"},
      {"no samples", with_values({}), 9, 0, "Time,Pressure_Cyl1\ns;bar\n"},
      {"texts unpadded, blanks kept",
       edited(edited(with_values({}), "|CN", 6, " a b "), "|CR", 7, "k Pa"), 9, 0,
       "Time, a b \ns;k Pa\n"},
      {"precision 0 rounds half to even", time_axis({1.5, 2.5, -0.5}, "1", "0"), 0, 0,
       "Time,Pressure_Cyl1\ns;bar\n0,2\n1,2\n2,-0\n"},
      {"negative precision writes six digits", with_values({1.5}), -1, 0,
       "Time,Pressure_Cyl1\ns;bar\n0.250000,1.500000\n"},
  });
}

// Row i has the time i * step + origin, so a step of -2 from 1 gives 1, -1, -3. A number's text
// may have blanks before it and other text after it: " 0x1p-1 s" is 0.5, which from an origin of
// -1 puts the second row at -0.5. The running sum case needs 17 decimals, as fewer would round the
// difference away.
TEST(write_data, computes_the_time_of_each_row_from_its_index) {
  run_cases({
      {"step 0.5 from origin 10", time_axis({1, 2, 3}, "0.5", "10"), 9, 0,
       "Time,Pressure_Cyl1\ns;bar\n10.000000000,1.000000000\n10.500000000,2.000000000\n"
       "11.000000000,3.000000000\n"},
      {"negative step", time_axis({0, 0, 0}, "-2", "1"), 1, 0,
       "Time,Pressure_Cyl1\ns;bar\n1.0,0.0\n-1.0,0.0\n-3.0,0.0\n"},
      {"zero step", time_axis({0, 0}, "0", "-3.5"), 1, 0,
       "Time,Pressure_Cyl1\ns;bar\n-3.5,0.0\n-3.5,0.0\n"},
      {"texts read as strtod reads them", time_axis({0, 0}, " 0x1p-1 s", "\t-1e0 s"), 1, 0,
       "Time,Pressure_Cyl1\ns;bar\n-1.0,0.0\n-0.5,0.0\n"},
      // Ten additions of 0.1 give 0.99999999999999989; ten times 0.1 gives 1.
      {"no running sum", time_axis(std::vector<double>(11, 0.0), "0.1", "0"), 17, 0,
       "Time,Pressure_Cyl1\ns;bar\n"
       "0.00000000000000000,0.00000000000000000\n0.10000000000000001,0.00000000000000000\n"
       "0.20000000000000001,0.00000000000000000\n0.30000000000000004,0.00000000000000000\n"
       "0.40000000000000002,0.00000000000000000\n0.50000000000000000,0.00000000000000000\n"
       "0.60000000000000009,0.00000000000000000\n0.70000000000000007,0.00000000000000000\n"
       "0.80000000000000004,0.00000000000000000\n0.90000000000000002,0.00000000000000000\n"
       "1.00000000000000000,0.00000000000000000\n"},
  });
}

// Unlike the step and the origin, the name and the units may be absent: the column layout then
// shows a field of 25 blanks, the delimited one nothing beside its separator. The last case is the
// opposite bound, a |Cb block of exactly 12 elements whose final one, element 11, must still be
// found.
TEST(write_data, a_missing_text_element_counts_as_empty) {
  run_cases({
      {"name block cut short", replaced(with_values({}), "|CN", "|CN,1,25,0"), 9, 25,
       blanks(21) + "Time" + blanks(25) + "\n" + units_25},
      {"no name block",
       [] {
         // Removing the block tests a failed lookup of the block itself, where the case before has
         // the block but too few elements.
         fixture::description desc = with_values({});
         fixture::remove_block(desc, "|CN");
         return desc;
       }(),
       9, 0, "Time,\ns;bar\n"},
      {"time unit missing", replaced(with_values({1}), "|CD", "|CD,2,33,1"), 0, 0,
       "Time,Pressure_Cyl1\n;bar\n0,1\n"},
      {"value unit missing", replaced(with_values({}), "|CR", "|CR,1,53,0,1,0,1,3"), 9, 25,
       title_25 + units_25.substr(0, 25) + blanks(25) + "\n"},
      {"time origin as the last element",
       replaced(with_values({1}), "|Cb", "|Cb,0,1,2,3,4,5,6,7,8,9,10,5"), 1, 0,
       "Time,Pressure_Cyl1\ns;bar\n5.0,1.0\n"},
  });
}

// A file whose step or origin cannot be read, and the error expected. Precision and width are left
// out because the loop below uses 9 and 25 throughout.
struct failure_case {
  std::string what;
  fixture::description file;
  std::string error;
};

// The two numbers are read before the output is touched, so a bad header damages nothing.
TEST(write_data, fails_on_an_unreadable_time_step_or_origin_before_touching_the_output) {
  // These follow the quoted text in each message, and a further reason may come after them. Cases
  // without samples fail too, so the numbers are needed even for a table of header lines alone.
  const std::string step = " (|CD element 2, the time step)";
  const std::string origin = " (|Cb element 11, the time of the first sample)";
  const std::vector<failure_case> cases = {
      {"step without a number", time_axis({1}, "abc", "0"),
       "stod: element 2 of \"sampl marker\" holds no number: \"abc\"" + step},
      {"step without a number and no samples", time_axis({}, " s", "0"),
       "stod: element 2 of \"sampl marker\" holds no number: \" s\"" + step},
      {"origin without a number", time_axis({1}, "1", "x"),
       "stod: element 11 of \"minma marker\" holds no number: \"x\"" + origin},
      {"step checked before origin", time_axis({}, "a", "b"),
       "stod: element 2 of \"sampl marker\" holds no number: \"a\"" + step},
      {"step overflows", time_axis({}, "1e999", "0"),
       "stod: element 2 of \"sampl marker\" is out of range: \"1e999\"" + step +
           ": it is too large for a 64-bit float"},
      {"origin underflows", time_axis({}, "1", "-1e-400"),
       "stod: element 11 of \"minma marker\" is out of range: \"-1e-400\"" + origin +
           ": it is too close to 0 for a 64-bit float"},
      {"no time block",
       [] {
         // An absent block and a short one both yield the empty text "", so the end of the message
         // is what tells them apart.
         fixture::description desc = with_values({});
         fixture::remove_block(desc, "|CD");
         return desc;
       }(),
       "stod: element 2 of \"sampl marker\" holds no number: \"\"" + step +
           ": the file has no |CD block"},
      {"origin block cut short", replaced(with_values({}), "|Cb", "|Cb,1,86,1,0,1,1,0,0,0,0,1"),
       "stod: element 11 of \"minma marker\" holds no number: \"\"" + origin +
           ": the |Cb block has elements 0 to 10 only"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::temp_dir dir;
    const std::string fresh = dir.file("fresh.txt");
    const std::string existing = dir.file("existing.txt");
    fixture::write_file(existing, "old table\n");
    // Each bad file is tried on a path that does not exist, which must not be created, and on an
    // existing file, which must keep its text.
    for (const std::string& output : {fresh, existing}) {
      EXPECT_TRUE(test_support::fails_after_input(
          [&] { write_table(fixture::build(c.file), output, 9, 25); }, c.error));
    }
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(fixture::read_file(existing), "old table\n");
    // Listing the whole directory also catches a temporary file left behind under some other name.
    EXPECT_EQ(test_support::entries(dir.path()), std::set<std::string>{"existing.txt"});
  }
}

// One reader serves both calls, so the first must leave the decoded samples fit to be written
// again.
TEST(write_data, replaces_a_longer_file_and_rewrites_on_a_second_call) {
  gronfel reader = decoded_reader(fixture::build(with_values({1.5})));

  fixture::temp_dir dir;
  const std::string output = dir.file("table.txt");
  // The expected table is 49 bytes long, so any of these 5000 left after its end would show in the
  // comparison.
  fixture::write_file(output, std::string(5000, 'x'));
  const std::string expected = "Time,Pressure_Cyl1\ns;bar\n0.250000000,1.500000000\n";
  // The capture spans both calls, which must print nothing when the table goes to a file.
  testing::internal::CaptureStdout();
  reader.write_data(output, 9, 0);
  EXPECT_EQ(fixture::read_file(output), expected);
  reader.write_data(output, 9, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(fixture::read_file(output), expected);
}

// Space is claimed before writing for a size the table cannot fall short of, so a finished table
// holds no blocks past its end, whatever the layout and however long its numbers.
TEST(write_data, claims_no_space_beyond_the_table) {
  struct space_case {
    std::string what;
    double value;
    std::int32_t precision;
    std::int32_t width;
  };
  // These cases vary the row length, since a claim based on too long a row would show: a row takes
  // 51 bytes in the first case, but the early rows of the one without decimals are just "0,0" and
  // a newline.
  const space_case cases[] = {
      {"column layout", -2.5, 9, 25},
      {"numbers longer than the field", -1e20, 9, 25},
      {"narrow field", 0.5, 3, 1},
      {"delimited, no decimals", 0.5, 0, 0},
      {"delimited, default decimals", 1.5, -1, 0},
  };
  // Enough rows to make a small excess visible: claiming one byte too many per row adds 100,000
  // bytes, while the slack of four blocks is 16,384 bytes where a block is 4096.
  constexpr std::uint64_t rows = 100'000;
  for (const space_case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::temp_dir dir;
    const std::string output = dir.file("table.txt");
    write_table(fixture::build(with_values(std::vector<double>(rows, c.value))), output,
                c.precision, c.width);
    struct stat status {};
    ASSERT_EQ(::stat(output.c_str(), &status), 0);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // The size is rounded up to whole blocks before the comparison: 400,000 bytes in blocks of
    // 4096 take 98 of them, or 401,408 bytes. st_blocks counts units of 512 bytes whatever this
    // block size is, hence the factor below.
    const auto block = static_cast<std::uint64_t>(status.st_blksize);
    // Rules out an empty or cut-off table, which would meet the limit below without proving
    // anything. Even the shortest row has 4 bytes, so a complete table passes.
    ASSERT_GT(size, rows);
    // Slack for the file system's own index blocks, far below a byte per row.
    EXPECT_LE(static_cast<std::uint64_t>(status.st_blocks) * 512,
              (size + block - 1) / block * block + 4 * block);
  }
}

}  // namespace
