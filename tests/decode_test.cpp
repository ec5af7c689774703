// The decoding stage: channel parameters, their conversions and checks, and every element type.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "reader_of.hpp"
#include "test_support.hpp"

namespace {

using namespace std::string_literals;
using stage_test::split_reader;
using test_support::scaling_failure;

// The two expected values that have no plain literal. same_values compares inf by its bits, but
// nan only has to meet some NaN, so the payload a conversion leaves in a NaN does not matter.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One replacement in a header block. The index counts from 0 after the key, so in "|CR,1,54,0,1,0"
// element 2 is the first 0, the scaling flag. The value is raw text, not a number, which lets a
// row put in text that cannot be parsed.
struct edit {
  std::string key;
  std::size_t index;
  std::string value;
};

// The typical file of a type code with scaling off, the samples and the edited elements.
fixture::description file_of(int code, std::string samples, const std::vector<edit>& edits = {}) {
  // The typical file of a code brings an element width that fits the code, so a row that wants a
  // wrong width has to edit |CP element 5 itself.
  fixture::description desc = fixture::typical(code);
  desc.samples = std::move(samples);
  // Flag 0, factor 1 and offset 0 belong together: with the flag off, the reader refuses a factor
  // other than 1 or an offset other than 0. Clearing the flag alone would make convert_data throw
  // for a file that carries a real factor.
  fixture::set_element(desc, "|CR", 2, "0");
  fixture::set_element(desc, "|CR", 3, "1");
  fixture::set_element(desc, "|CR", 4, "0");
  // The edits come after the neutral scaling, so an edit of |CR replaces the values just set. With
  // the order reversed, the rows built with scaling() would silently run unscaled.
  for (const edit& e : edits) fixture::set_element(desc, e.key, e.index, e.value);
  return desc;
}

// Gives the edits for |CR elements 2, 3 and 4 in that order, ready to pass to file_of. All three
// are set together because the reader judges factor and offset against the flag.
std::vector<edit> scaling(std::string trafo, std::string factor, std::string offset) {
  return {
      {"|CR", 2, std::move(trafo)}, {"|CR", 3, std::move(factor)}, {"|CR", 4, std::move(offset)}};
}

// Prints in hexadecimal with %a, which shows a double exactly. 1 and 1.0000000000000002 would both
// appear as 1 at the default stream precision, and a failure by one rounding step would then show
// two equal lists.
std::string shown(const std::vector<double>& values) {
  std::ostringstream out;
  for (double value : values) {
    // The longest finite double in this format, such as -0x1.fffffffffffffp+1023, takes 24
    // characters, so with the blank and the closing NUL the text fits well within 64 bytes.
    char text[64];
    std::snprintf(text, sizeof text, " %a", value);
    out << text;
  }
  return out.str();
}

// Bit for bit, so that -0 differs from +0; any NaN matches any NaN.
testing::AssertionResult same_values(const std::vector<double>& actual,
                                     const std::vector<double>& expected) {
  // The sizes are compared first, and the loop runs only while same holds. That keeps the index
  // inside both vectors when their lengths differ and stops at the first mismatch.
  bool same = actual.size() == expected.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i) {
    // The expected value picks the rule. If it is a number and the actual value is NaN, the bit
    // patterns differ and the comparison fails, so a stray NaN cannot pass.
    same = std::isnan(expected[i]) ? std::isnan(actual[i])
                                   : std::bit_cast<std::uint64_t>(actual[i]) ==
                                         std::bit_cast<std::uint64_t>(expected[i]);
  }
  // An AssertionResult instead of a bool lets EXPECT_TRUE print both lists when the comparison
  // fails.
  if (same) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "values" << shown(actual) << ", expected" << shown(expected);
}

// What a run leaves behind. Both members are filled after a failed call too, so a row can state
// how much was printed before the throw and that no values were stored.
struct outcome {
  std::string printed;
  std::vector<double> values;
};

// Runs the stages up to convert_data; an empty error text means the call must succeed.
outcome decode(const std::string& file, const std::string& error) {
  // A new reader for each call, because convert_data appends to the values the reader already
  // holds.
  gronfel reader = split_reader(file);
  std::ostringstream printed;
  if (error.empty()) {
    // EXPECT is needed rather than ASSERT: the fatal macros of GoogleTest return without a value
    // and so do not compile in a function that returns one. It also means that the outcome is
    // still collected and compared after a failure here.
    EXPECT_NO_THROW(reader.convert_data(printed));
  } else {
    // The lambda captures the stream by reference, so text written before the exception stays
    // readable afterwards. That is how rows tell a failure before the type code is printed from
    // one after it.
    EXPECT_TRUE(test_support::fails_after_input([&] { reader.convert_data(printed); }, error));
  }
  return {printed.str(), reader.get_sample_values()};
}

// One table row. The tables fill it by position, so the order of the members matters: printed and
// error are both strings, and swapping them would still compile.
struct decode_case {
  std::string what;
  fixture::description file;
  // The type code as a decimal number and a line end. It is empty if the code or the width cannot
  // be read, since both are parsed before anything is printed.
  std::string printed;
  // Compared in failing rows as well, where it is empty: a refused file must not leave a partly
  // decoded series.
  std::vector<double> values;
  std::string error;  // empty: the call succeeds
};

void run_cases(const std::vector<decode_case>& cases) {
  for (const decode_case& c : cases) {
    // Adds the row's name to any failure reported in this pass of the loop, including those raised
    // inside decode. Without it, the rows of a table could not be told apart, as they share the
    // same source lines.
    SCOPED_TRACE(c.what);
    const outcome result = decode(fixture::build(c.file), c.error);
    EXPECT_EQ(result.printed, c.printed);
    EXPECT_TRUE(same_values(result.values, c.values));
  }
}

// Samples are little-endian: bytes 01 02 give 0x0201 = 513, and 00 80 gives 0x8000, which is
// -32768 as a signed value. All results are doubles, so 64-bit integers beyond 2^53 may be
// rounded.
TEST(convert_data, decodes_every_element_type) {
  // The same eight bytes serve codes 5 and 6. Unsigned they are 2^64 - 1, which rounds to 2^64 as
  // a double; signed they are -1.
  const std::string ff8(8, '\xff');
  // Ties go to the even neighbour: 2^53+1 lies halfway between 2^53 and 2^53+2 and becomes 2^53,
  // while 2^53+3 lies between 2^53+2 and 2^53+4 and becomes 2^53+4. Negative zero turns positive,
  // as -0 * 1 + 0 does in floating point. Literals with a zero byte carry the s suffix, because a
  // conversion from a plain C string would stop at that byte.
  run_cases({
      {"u16 bytes 01 02", file_of(3, "\x01\x02"), "3\n", {513}, ""},
      {"u16 keeps the order of the bytes",
       file_of(3, "\x01\x00\x02\x00\x03\x00"s),
       "3\n",
       {1, 2, 3},
       ""},
      {"u16 largest", file_of(3, "\xff\xff"), "3\n", {65535}, ""},
      {"i16 bytes FF FF 00 80", file_of(4, "\xff\xff\x00\x80"s), "4\n", {-1, -32768}, ""},
      {"i16 largest", file_of(4, "\xff\x7f"), "4\n", {32767}, ""},
      {"u64 eight FF bytes is 2^64", file_of(5, ff8), "5\n", {0x1p64}, ""},
      {"u64 2^53+1 rounds down to even",
       file_of(5, fixture::le_bytes<std::uint64_t>({(1ull << 53) + 1})),
       "5\n",
       {0x1p53},
       ""},
      {"u64 2^53+3 rounds up to even",
       file_of(5, fixture::le_bytes<std::uint64_t>({(1ull << 53) + 3})),
       "5\n",
       {0x1p53 + 4},
       ""},
      {"i64 eight FF bytes is -1", file_of(6, ff8), "6\n", {-1}, ""},
      {"i64 00..80 is -2^63", file_of(6, "\0\0\0\0\0\0\0\x80"s), "6\n", {-0x1p63}, ""},
      {"i64 largest rounds to 2^63",
       file_of(6, "\xff\xff\xff\xff\xff\xff\xff\x7f"),
       "6\n",
       {0x1p63},
       ""},
      {"f32 bytes 00 00 C0 3F", file_of(7, "\x00\x00\xc0\x3f"s), "7\n", {1.5}, ""},
      {"f32 negative zero is stored as positive zero",
       file_of(7, "\x00\x00\x00\x80"s),
       "7\n",
       {0.0},
       ""},
      {"f32 smallest subnormal", file_of(7, "\x01\x00\x00\x00"s), "7\n", {0x1p-149}, ""},
      {"f32 infinities and NaN pass through",
       file_of(7, fixture::le_bytes<float>({std::numeric_limits<float>::infinity(),
                                            -std::numeric_limits<float>::infinity(),
                                            std::numeric_limits<float>::quiet_NaN()})),
       "7\n",
       {inf, -inf, nan},
       ""},
      {"f64 bytes 00 .. F8 3F", file_of(8, "\0\0\0\0\0\0\xf8\x3f"s), "8\n", {1.5}, ""},
      {"f64 negative zero is stored as positive zero",
       file_of(8, fixture::le_bytes<double>({-0.0})),
       "8\n",
       {0.0},
       ""},
      {"f64 infinities and NaN pass through",
       file_of(8, fixture::le_bytes<double>({-inf, nan, inf})),
       "8\n",
       {-inf, nan, inf},
       ""},
      {"f64 extremes",
       file_of(8, fixture::le_bytes<double>(
                      {std::numeric_limits<double>::max(), 0x1p-1074, -0x1p-1074})),
       "8\n",
       {std::numeric_limits<double>::max(), 0x1p-1074, -0x1p-1074},
       ""},
  });
}

// Zero bytes are a multiple of any element size, so the length check passes and the call succeeds.
// The type code is printed all the same.
TEST(convert_data, an_empty_buffer_gives_no_value_for_every_type) {
  // 3 to 8 are the codes the reader accepts; the codes just outside, 2 and 9, are covered as
  // failures further down.
  for (int code = 3; code <= 8; ++code) {
    SCOPED_TRACE(code);
    const outcome result = decode(fixture::build(file_of(code, "")), "");
    EXPECT_EQ(result.printed, std::to_string(code) + "\n");
    EXPECT_TRUE(result.values.empty());
  }
}

// A stride or offset fault shows up only over many elements.
TEST(convert_data, decodes_long_runs_in_order) {
  // Counting to 999 stays exact in all six types: it is below 32767, the limit of the signed
  // 16-bit type, and far below 2^24, up to which a 32-bit float holds every whole number. One
  // expected ramp can therefore serve all codes.
  constexpr std::size_t count = 1000;
  std::vector<double> ramp;
  for (std::size_t k = 0; k < count; ++k) ramp.push_back(static_cast<double>(k));
  for (int code = 3; code <= 8; ++code) {
    SCOPED_TRACE(code);
    // The element size differs by code, so the buffer is made anew in each pass: 2000 bytes for
    // the 16-bit types, 4000 for the 32-bit float and 8000 for the 64-bit types.
    const std::string samples = fixture::generate_samples(code, count, fixture::signal::ramp);
    EXPECT_TRUE(same_values(decode(fixture::build(file_of(code, samples)), "").values, ramp));
  }
}

// The result is sample * factor + offset. FE FF is -2, and -2 * 0.5 + 10 = 9. The order shows with
// sample 3, factor 2 and offset 0.5: multiplying first gives 6.5, adding first would give 7.
TEST(convert_data, scales_by_factor_then_offset) {
  run_cases({
      {"i16 FE FF with factor 0.5 and offset 10",
       file_of(4, "\xfe\xff", scaling("1", "0.5", "10")),
       "4\n",
       {9},
       ""},
      {"factor before offset", file_of(3, "\x03\x00"s, scaling("1", "2", "0.5")), "3\n", {6.5}, ""},
      {"i64 scaled",
       file_of(6, fixture::le_bytes<std::int64_t>({-4, 8}), scaling("1", "0.25", "1")),
       "6\n",
       {0, 3},
       ""},
      // (1 + 2^-30)^2 rounds to 1 + 2^-29; only a fused multiply-add would leave 2^-60.
      {"product and sum are rounded separately",
       file_of(8, fixture::le_bytes<double>({0x1.00000004p0}),
               scaling("1", "0x1.00000004p0", "-0x1.00000008p0")),
       "8\n",
       {0.0},
       ""},
      {"typical scaling of the fixture",
       [] {
         // Starts from fixture::typical and not from file_of, which would switch the scaling off.
         // The factor and offset in the expected values are those the fixture writes, so a change
         // of its typical scaling has to be repeated there.
         fixture::description desc = fixture::typical(4);
         desc.samples = fixture::le_bytes<std::int16_t>({0, 32767, -32768});
         return desc;
       }(),
       "4\n",
       {0.0125, 32767 * 3.0518509475997192E-04 + 0.0125, -32768 * 3.0518509475997192E-04 + 0.0125},
       ""},
  });
}

// The first of the two samples is 2, so each value shows what factor and offset were read as.
TEST(convert_data, reads_and_checks_the_scaling) {
  // With sample 2 a passing row gives 2 * factor + offset. Factor 0.5 and offset -3 yield -2; the
  // hex texts 0x1.8p1 and -0x1p-1 are 3 and -0.5 and yield 5.5.
  const std::string two = fixture::le_bytes<double>({2.0});
  // The printed text is fixed at "8\n" because the type code goes out before the scaling is looked
  // at, so even a row whose flag cannot be read has it.
  const auto row = [&](std::string what, std::string trafo, std::string factor, std::string offset,
                       std::vector<double> values, std::string error) {
    // The three texts are copied into scaling, whereas the name, values and error are moved, as
    // nothing in the row uses them again.
    return decode_case{std::move(what), file_of(8, two, scaling(trafo, factor, offset)), "8\n",
                       std::move(values), std::move(error)};
  };
  // Flag 0 needs a factor equal to 1 and an offset equal to 0; flag 1 needs both to differ; other
  // flags fail. The comparison is exact, with no tolerance, and -0 equals 0. NaN equals nothing,
  // so it passes with flag 1 and fails with flag 0. Scaling failures show the numbers as read, so
  // 0.99999999999999989 comes back as 0.9999999999999999, while parse failures quote the text.
  // Flag, factor and offset are read in that order, and the first unreadable one is reported.
  run_cases({
      row("off: 1 and 0", "0", "1", "0", {2}, ""),
      row("off: 1.000 and 0.0", "0", "1.000", "0.0", {2}, ""),
      row("off: offset -0 equals 0", "0", "1", "-0", {2}, ""),
      row("off: hex float texts", "0", "0x1p0", "0x0p0", {2}, ""),
      row("off: leading blanks, signs and trailing text", " 0 ", " +1e0xyz", "\t-0.0 bar", {2}, ""),
      row("off: factor 2 fails", "0", "2", "0", {}, scaling_failure("0", "2", "0")),
      row("off: factor NaN fails", "0", "nan", "0", {}, scaling_failure("0", "nan", "0")),
      row("off: offset 1 fails", "0", "1", "1", {}, scaling_failure("0", "1", "1")),
      row("off: factor one step above 1 fails", "0", "1.0000000000000002", "0", {},
          scaling_failure("0", "1.0000000000000002", "0")),
      row("off: factor one step below 1 fails", "0", "0.99999999999999989", "0", {},
          scaling_failure("0", "0.9999999999999999", "0")),
      row("off: offset 1e-300 fails", "0", "1", "1e-300", {}, scaling_failure("0", "1", "1e-300")),
      row("off: smallest normal offset fails", "0", "1", "-2.2250738585072014e-308", {},
          scaling_failure("0", "1", "-2.2250738585072014e-308")),
      row("on: 0.5 and -3", "1", "0.5", "-3", {-2}, ""),
      row("on: hex float texts", "1", "0x1.8p1", "-0x1p-1", {5.5}, ""),
      row("on: trailing text after the numbers", "1", "1.5e", "1kg", {4}, ""),
      row("on: NaN factor and offset pass", "1", "nan", "nan", {nan}, ""),
      row("on: NaN offset passes", "1", "2", "NAN", {nan}, ""),
      row("on: infinite factor", "1", "inf", "1", {inf}, ""),
      row("on: INFINITY spelled out", "1", "-INFINITY", "1", {-inf}, ""),
      row("on: factor one step above 1 and a tiny offset pass", "1", "1.0000000000000002", "1e-300",
          {2.0000000000000004}, ""),
      row("on: offset 0 fails", "1", "2", "0", {}, scaling_failure("1", "2", "0")),
      row("on: offset -0 fails", "1", "2", "-0", {}, scaling_failure("1", "2", "-0")),
      row("on: factor 1 fails", "1", "1", "5", {}, scaling_failure("1", "1", "5")),
      row("flag 2 fails", "2", "2", "5", {}, scaling_failure("2", "2", "5")),
      row("flag -1 fails", "-1", "1", "0", {}, scaling_failure("-1", "1", "0")),
      row("flag read as strtol reads it: 0.9 is 0", "0.9", "1", "0", {2}, ""),
      row("flag 2^32 is out of range, not 0", "4294967296", "1", "0", {},
          "stoi: element 2 of \"punit marker\" is out of range: \"4294967296\" (|CR element 2, the "
          "scaling flag): a whole number from -2147483648 to 2147483647 is needed"),
      row("flag without a number", "x", "1", "0", {},
          "stoi: element 2 of \"punit marker\" holds no number: \"x\" (|CR element 2, the scaling "
          "flag)"),
      row("factor without a number", "0", "abc", "0", {},
          "stod: element 3 of \"punit marker\" holds no number: \"abc\" (|CR element 3, the "
          "scaling factor)"),
      row("factor empty", "0", "", "0", {},
          "stod: element 3 of \"punit marker\" holds no number: \"\" (|CR element 3, the scaling "
          "factor)"),
      row("factor of a sign and a point", "0", "-.", "0", {},
          "stod: element 3 of \"punit marker\" holds no number: \"-.\" (|CR element 3, the scaling "
          "factor)"),
      row("offset without a number", "0", "1", " e5", {},
          "stod: element 4 of \"punit marker\" holds no number: \" e5\" (|CR element 4, the "
          "scaling offset)"),
      row("factor overflows", "1", "1e400", "1", {},
          "stod: element 3 of \"punit marker\" is out of range: \"1e400\" (|CR element 3, the "
          "scaling factor): it is too large for a 64-bit float"),
      row("offset underflows", "0", "1", "1e-400", {},
          "stod: element 4 of \"punit marker\" is out of range: \"1e-400\" (|CR element 4, the "
          "scaling offset): it is too close to 0 for a 64-bit float"),
      row("factor checked before offset", "0", "x", "y", {},
          "stod: element 3 of \"punit marker\" holds no number: \"x\" (|CR element 3, the scaling "
          "factor)"),
      row("flag checked before factor", "z", "x", "y", {},
          "stoi: element 2 of \"punit marker\" holds no number: \"z\" (|CR element 2, the scaling "
          "flag)"),
  });
}

// Parsing takes the longest leading decimal number: white space before it is skipped and text
// after it is ignored. Only a text without any leading number, or a number outside 32 bits, is a
// parse failure.
TEST(convert_data, reads_type_code_and_width_as_strtol_does) {
  // The file has no samples and neutral scaling, so neither the length nor the scaling check can
  // fail and the outcome depends on the two edited texts alone.
  const auto row = [](std::string what, std::string code, std::string width, std::string printed,
                      std::string error) {
    return decode_case{std::move(what),
                       file_of(8, "", {{"|CP", 4, code}, {"|CP", 5, width}}),
                       std::move(printed),
                       {},
                       std::move(error)};
  };
  // In base 10, "0x8" stops at the x and reads as 0, which is printed and then refused as an
  // unknown code. 4294967304 is 2^32 + 8 and would become 8 if cut to 32 bits, so it has to be
  // reported as out of range. An unreadable width leaves the output empty although code 8 was
  // fine, whereas a readable but wrong width such as 6 is refused only after "8\n" has been
  // printed.
  run_cases({
      row("plain", "8", "64", "8\n", ""),
      row("leading blank", " 8", "64", "8\n", ""),
      row("leading white space of every kind", "\t\n\v\f\r 8", "\t64", "8\n", ""),
      row("trailing letters", "8abc", "64 bits", "8\n", ""),
      row("plus sign", "+8", "+64", "8\n", ""),
      row("leading zero is decimal, not octal", "08", "064", "8\n", ""),
      row("trailing fraction", "8.9", "64.0", "8\n", ""),
      row("hex prefix reads as 0", "0x8", "64", "0\n",
          "dattype > 2 && dattype < 9: the element type code (|CP element 4) is 0; known codes are "
          "3 to 8"),
      row("letters only", "abc", "64", "",
          "stoi: element 4 of \"datyp marker\" holds no number: \"abc\" (|CP element 4, the "
          "element type code)"),
      row("empty", "", "64", "",
          "stoi: element 4 of \"datyp marker\" holds no number: \"\" (|CP element 4, the element "
          "type code)"),
      row("blank only", " ", "64", "",
          "stoi: element 4 of \"datyp marker\" holds no number: \" \" (|CP element 4, the element "
          "type code)"),
      row("sign only", "-", "64", "",
          "stoi: element 4 of \"datyp marker\" holds no number: \"-\" (|CP element 4, the element "
          "type code)"),
      row("sign then blank", "+ 8", "64", "",
          "stoi: element 4 of \"datyp marker\" holds no number: \"+ 8\" (|CP element 4, the "
          "element type code)"),
      row("NUL ends the text",
          "\0"s
          "8",
          "64", "",
          "stoi: element 4 of \"datyp marker\" holds no number: \"\\x008\" (|CP element 4, the "
          "element type code)"),
      row("2^32 + 8 is out of range, not 8", "4294967304", "64", "",
          "stoi: element 4 of \"datyp marker\" is out of range: \"4294967304\" (|CP element 4, the "
          "element type code): a whole number from -2147483648 to 2147483647 is needed"),
      row("smallest 32-bit value", "-2147483648", "64", "-2147483648\n",
          "dattype > 2 && dattype < 9: the element type code (|CP element 4) is -2147483648; known "
          "codes are 3 to 8"),
      row("below the 32-bit range", "-2147483649", "64", "",
          "stoi: element 4 of \"datyp marker\" is out of range: \"-2147483649\" (|CP element 4, "
          "the element type code): a whole number from -2147483648 to 2147483647 is needed"),
      row("width just above the 32-bit range", "8", "2147483648", "",
          "stoi: element 5 of \"datyp marker\" is out of range: \"2147483648\" (|CP element 5, the "
          "element width): a whole number from -2147483648 to 2147483647 is needed"),
      row("width beyond what strtol holds", "8", "99999999999999999999", "",
          "stoi: element 5 of \"datyp marker\" is out of range: \"99999999999999999999\" (|CP "
          "element 5, the element width): a whole number from -2147483648 to 2147483647 is needed"),
      row("largest 32-bit width", "8", "2147483647", "8\n",
          "sizeof(double)*8 == typesize: the element width (|CP element 5) is 2147483647 bits; "
          "type code 8 (64-bit float) needs 64"),
      row("width with a blank inside", "8", "6 4", "8\n",
          "sizeof(double)*8 == typesize: the element width (|CP element 5) is 6 bits; type code 8 "
          "(64-bit float) needs 64"),
      row("width without a number", "8", "bits", "",
          "stoi: element 5 of \"datyp marker\" holds no number: \"bits\" (|CP element 5, the "
          "element width)"),
      row("code checked before width", "x", "y", "",
          "stoi: element 4 of \"datyp marker\" holds no number: \"x\" (|CP element 4, the element "
          "type code)"),
  });
}

// Failure texts show any byte on one line and stop after 64 bytes of the element.
TEST(convert_data, quotes_the_failing_text_with_escapes) {
  // The tested text stands where the type code belongs, and parsing it fails before anything is
  // printed. It must not begin with a number, or the row would not reach this message. The last
  // parameter is the quoted form with its quotation marks, and it hides the function of the same
  // name.
  const auto row = [](std::string what, std::string code, std::string shown) {
    return decode_case{std::move(what),
                       file_of(8, "", {{"|CP", 4, code}}),
                       "",
                       {},
                       "stoi: element 4 of \"datyp marker\" holds no number: " + shown +
                           " (|CP element 4, the element type code)"};
  };
  // Quote and backslash get a backslash; control bytes, 7F and the bytes 80 and FF appear as \x
  // and two hex digits; blank and ~ stay as they are. The limit is inclusive: 64 bytes are shown
  // whole, and from 65 on the closing quote is followed by dots and the full size.
  run_cases({
      row("quote, backslash, control and high bytes", "a\"b\\c\x01\x1f\x7f\x80\xff ~",
          "\"a\\\"b\\\\c\\x01\\x1f\\x7f\\x80\\xff ~\""),
      row("64 bytes are shown whole", std::string(64, 'x'), '"' + std::string(64, 'x') + '"'),
      row("65 bytes are cut", std::string(65, 'x'),
          '"' + std::string(64, 'x') + "\"... (65 bytes)"),
      row("the cut counts bytes of the element, not of the escapes", std::string(70, '\x01'),
          [] {
            // Each 01 byte turns into four characters, so the 64 bytes shown take 256 characters.
            // A limit applied to the escaped text would stop after 16 bytes instead.
            std::string text = "\"";
            for (int i = 0; i < 64; ++i) text += "\\x01";
            return text + "\"... (70 bytes)";
          }()),
  });
}

// The whole order is: read code and width, print the code, read and check the scaling, then check
// the code's range, the width and last the buffer length. Rows with two faults at once pin this
// down, for example code 9 with a bad scaling, which must report the scaling.
TEST(convert_data, checks_type_width_and_length_in_that_order) {
  // The code argument selects the typical file, and the edits then change its header. Rows with an
  // unknown code start from the file of code 8 and replace only the text of |CP element 4.
  const auto row = [](std::string what, int code, std::string samples, std::vector<edit> edits,
                      std::string printed, std::vector<double> values, std::string error) {
    return decode_case{std::move(what), file_of(code, std::move(samples), edits),
                       std::move(printed), std::move(values), std::move(error)};
  };
  // Six bytes divide by 2 but not by 4 or 8. The same buffer is thus three good 16-bit samples,
  // one 32-bit float with 2 bytes over, and no 64-bit float with 6 bytes over.
  const std::string six = "\x01\x00\x02\x00\x03\x00"s;
  // The length message holds the quotient and remainder of buffer size by element size: 12 bytes
  // of code 6 are 1 sample and 4 bytes over. Even then no value is stored, so the whole sample in
  // front is not kept. The wording follows the count, as in "1 byte" and "0 samples".
  run_cases({
      row("code 2", 8, "", {{"|CP", 4, "2"}}, "2\n", {},
          "dattype > 2 && dattype < 9: the element type code (|CP element 4) is 2; known codes are "
          "3 to 8"),
      row("code 9", 8, "", {{"|CP", 4, "9"}}, "9\n", {},
          "dattype > 2 && dattype < 9: the element type code (|CP element 4) is 9; known codes are "
          "3 to 8"),
      row("code 0", 8, "", {{"|CP", 4, "0"}}, "0\n", {},
          "dattype > 2 && dattype < 9: the element type code (|CP element 4) is 0; known codes are "
          "3 to 8"),
      row("negative code", 8, "", {{"|CP", 4, "-5"}}, "-5\n", {},
          "dattype > 2 && dattype < 9: the element type code (|CP element 4) is -5; known codes "
          "are 3 to 8"),
      row("code 9 with a failing scaling: scaling first", 8, "",
          {{"|CP", 4, "9"}, {"|CR", 2, "1"}, {"|CR", 3, "1"}, {"|CR", 4, "1"}}, "9\n", {},
          scaling_failure("1", "1", "1")),
      row("code 9 with an unreadable flag: flag first", 8, "", {{"|CP", 4, "9"}, {"|CR", 2, "x"}},
          "9\n", {},
          "stoi: element 2 of \"punit marker\" holds no number: \"x\" (|CR element 2, the scaling "
          "flag)"),
      row("code 2 with a wrong width: range first", 8, "", {{"|CP", 4, "2"}, {"|CP", 5, "7"}},
          "2\n", {},
          "dattype > 2 && dattype < 9: the element type code (|CP element 4) is 2; known codes are "
          "3 to 8"),
      row("u16 width 8", 3, "\x01\x00"s, {{"|CP", 5, "8"}}, "3\n", {},
          "sizeof(unsigned short int)*8 == typesize: the element width (|CP element 5) is 8 bits; "
          "type code 3 (unsigned 16-bit integer) needs 16"),
      row("i16 width 32", 4, "\x01\x00"s, {{"|CP", 5, "32"}}, "4\n", {},
          "sizeof(signed short int)*8 == typesize: the element width (|CP element 5) is 32 bits; "
          "type code 4 (signed 16-bit integer) needs 16"),
      row("u64 width 32", 5, "", {{"|CP", 5, "32"}}, "5\n", {},
          "sizeof(unsigned long int)*8 == typesize: the element width (|CP element 5) is 32 bits; "
          "type code 5 (unsigned 64-bit integer) needs 64"),
      row("i64 width 16", 6, "", {{"|CP", 5, "16"}}, "6\n", {},
          "sizeof(signed long int)*8 == typesize: the element width (|CP element 5) is 16 bits; "
          "type code 6 (signed 64-bit integer) needs 64"),
      row("f32 width 64, whatever the buffer holds", 7, "\x00\x00\xc0\x3f"s, {{"|CP", 5, "64"}},
          "7\n", {},
          "sizeof(float)*8 == typesize: the element width (|CP element 5) is 64 bits; type code 7 "
          "(32-bit float) needs 32"),
      row("f32 width 16 with three bytes: width first", 7, "abc", {{"|CP", 5, "16"}}, "7\n", {},
          "sizeof(float)*8 == typesize: the element width (|CP element 5) is 16 bits; type code 7 "
          "(32-bit float) needs 32"),
      row("f64 width 32 with five bytes: width first", 8, "12345", {{"|CP", 5, "32"}}, "8\n", {},
          "sizeof(double)*8 == typesize: the element width (|CP element 5) is 32 bits; type code 8 "
          "(64-bit float) needs 64"),
      row("u16 six bytes: three values", 3, six, {}, "3\n", {1, 2, 3}, ""),
      row("u16 three bytes", 3, "abc", {}, "3\n", {},
          "datbuf.size()%sizeof(dattype) == 0 && \"length of buffer is not a multiple of size of "
          "datatype\": the samples (|CS element 3) are 3 bytes, which is 1 sample of type code 3 "
          "(unsigned 16-bit integer, 2 bytes each) and 1 byte over"),
      row("i16 one byte", 4, "a", {}, "4\n", {},
          "datbuf.size()%sizeof(dattype) == 0 && \"length of buffer is not a multiple of size of "
          "datatype\": the samples (|CS element 3) are 1 byte, which is 0 samples of type code 4 "
          "(signed 16-bit integer, 2 bytes each) and 1 byte over"),
      row("u64 seven bytes", 5, "1234567", {}, "5\n", {},
          "datbuf.size()%sizeof(dattype) == 0 && \"length of buffer is not a multiple of size of "
          "datatype\": the samples (|CS element 3) are 7 bytes, which is 0 samples of type code 5 "
          "(unsigned 64-bit integer, 8 bytes each) and 7 bytes over"),
      row("i64 twelve bytes", 6, "123456789012", {}, "6\n", {},
          "datbuf.size()%sizeof(dattype) == 0 && \"length of buffer is not a multiple of size of "
          "datatype\": the samples (|CS element 3) are 12 bytes, which is 1 sample of type code 6 "
          "(signed 64-bit integer, 8 bytes each) and 4 bytes over"),
      row("f32 six bytes", 7, six, {}, "7\n", {},
          "datbuf.size()%sizeof(dattype) == 0 && \"length of buffer is not a multiple of size of "
          "datatype\": the samples (|CS element 3) are 6 bytes, which is 1 sample of type code 7 "
          "(32-bit float, 4 bytes each) and 2 bytes over"),
      row("f64 six bytes", 8, six, {}, "8\n", {},
          "datbuf.size()%sizeof(dattype) == 0 && \"length of buffer is not a multiple of size of "
          "datatype\": the samples (|CS element 3) are 6 bytes, which is 0 samples of type code 8 "
          "(64-bit float, 8 bytes each) and 6 bytes over"),
  });
}

// The samples run from |CS element 3 to the end of the file, less the last byte, whatever that
// byte is. A closing ';' is normally the byte dropped; anything after it shifts the cut.
TEST(convert_data, takes_the_samples_from_the_data_segment) {
  // Takes the description by value and changes that copy, so the shared base stays as it was for
  // the next row.
  const auto with = [](fixture::description desc, auto change) {
    change(desc);
    return desc;
  };
  // Five bytes, so that the tail decides the length. With ";\n" there are 5 + 2 - 1 = 6 bytes and
  // the last pair is 03 3B, or 0x3b03; with an empty tail 4 bytes remain and the 03 is lost.
  const fixture::description base = file_of(3, "\x01\x00\x02\x00\x03"s);
  // Separators and the key have no meaning inside the samples: "|C" reads as 0x437c, "S," as
  // 0x2c53 and ";;" as 0x3b3b. In the row with a following block, 8 sample bytes and the 8 bytes
  // of ";|CN,ab;" less the last make 15.
  run_cases({
      {"a line end after the final ';' brings the ';' in",
       with(base, [](auto& d) { d.tail = ";\n"; }),
       "3\n",
       {1, 2, 0x3b03},
       ""},
      {"CR LF after the final ';' brings ';' and CR in",
       with(file_of(3, "\x01\x00\x02\x00"s), [](auto& d) { d.tail = ";\r\n"; }),
       "3\n",
       {1, 2, 0x0d3b},
       ""},
      {"without a final ';' the last sample byte is lost",
       with(base, [](auto& d) { d.tail = ""; }),
       "3\n",
       {1, 2},
       ""},
      {"',', ';' and the data key inside the samples",
       file_of(3, "|CS,;\x3b"),
       "3\n",
       {0x437c, 0x2c53, 0x3b3b},
       ""},
      {"a block after the data block joins the samples",
       with(file_of(8, fixture::le_bytes<double>({1.0})), [](auto& d) { d.tail = ";|CN,ab;"; }),
       "8\n",
       {},
       "datbuf.size()%sizeof(dattype) == 0 && \"length of buffer is not a multiple of size of "
       "datatype\": the samples (|CS element 3) are 15 bytes, which is 1 sample of type code 8 "
       "(64-bit float, 8 bytes each) and 7 bytes over"},
      {"a data block without element 3 gives no samples",
       with(base,
            [](auto& d) {
              // The head ends after element 1, so there is no element 3 to take samples from. The
              // samples are cleared too, as they would otherwise be written straight behind the
              // head.
              d.data_head = "|CS,1,2";
              d.samples.clear();
            }),
       "3\n",
       {},
       ""},
      {"no data block gives no samples",
       with(base,
            [](auto& d) {
              // Head, samples and tail have to go together to leave out the data block entirely.
              // The result is an empty series and no error, unlike a missing |CP or |CR block,
              // whose elements must hold numbers.
              d.data_head.clear();
              d.samples.clear();
              d.tail.clear();
            }),
       "3\n",
       {},
       ""},
  });
}

// The message first reports the empty text like any other text without a number and then adds the
// reason: either the range of elements the block does have, or that the block is absent. An
// element that is present but empty gets no such addition.
TEST(convert_data, a_missing_element_counts_as_empty_text) {
  const auto with = [](fixture::description desc, auto change) {
    change(desc);
    return desc;
  };
  // No samples are needed here, since all rows but the last fail on the header. The last one
  // builds its own file with a sample of 2.
  const fixture::description base = file_of(8, "");
  // "|CP,1,16,1,8" holds elements 0 to 3, so the code, element 4, is the first one missing. Faults
  // in |CP leave nothing printed, and those in |CR come after "8\n". The last row has flag 1,
  // factor 3 and offset 1, giving 2 * 3 + 1 = 7, and shows that no element after the offset is
  // required.
  run_cases({
      {"type block without a code",
       with(base, [](auto& d) { fixture::set_block(d, "|CP", "|CP,1,16,1,8"); }),
       "",
       {},
       "stoi: element 4 of \"datyp marker\" holds no number: \"\" (|CP element 4, the element type "
       "code): the |CP block has elements 0 to 3 only"},
      {"type block without a width",
       with(base, [](auto& d) { fixture::set_block(d, "|CP", "|CP,1,16,1,8,8"); }),
       "",
       {},
       "stoi: element 5 of \"datyp marker\" holds no number: \"\" (|CP element 5, the element "
       "width): the |CP block has elements 0 to 4 only"},
      {"no type block",
       with(base, [](auto& d) { fixture::remove_block(d, "|CP"); }),
       "",
       {},
       "stoi: element 4 of \"datyp marker\" holds no number: \"\" (|CP element 4, the element type "
       "code): the file has no |CP block"},
      {"scaling block without a flag",
       with(base, [](auto& d) { fixture::set_block(d, "|CR", "|CR,1,54"); }),
       "8\n",
       {},
       "stoi: element 2 of \"punit marker\" holds no number: \"\" (|CR element 2, the scaling "
       "flag): the |CR block has elements 0 to 1 only"},
      {"scaling block without a factor",
       with(base, [](auto& d) { fixture::set_block(d, "|CR", "|CR,1,54,0"); }),
       "8\n",
       {},
       "stod: element 3 of \"punit marker\" holds no number: \"\" (|CR element 3, the scaling "
       "factor): the |CR block has elements 0 to 2 only"},
      {"scaling block without an offset",
       with(base, [](auto& d) { fixture::set_block(d, "|CR", "|CR,1,54,0,1"); }),
       "8\n",
       {},
       "stod: element 4 of \"punit marker\" holds no number: \"\" (|CR element 4, the scaling "
       "offset): the |CR block has elements 0 to 3 only"},
      {"no scaling block",
       with(base, [](auto& d) { fixture::remove_block(d, "|CR"); }),
       "8\n",
       {},
       "stoi: element 2 of \"punit marker\" holds no number: \"\" (|CR element 2, the scaling "
       "flag): the file has no |CR block"},
      {"a scaling block cut after the offset is enough",
       with(file_of(8, fixture::le_bytes<double>({2.0})),
            [](auto& d) { fixture::set_block(d, "|CR", "|CR,1,54,1,3,1"); }),
       "8\n",
       {7},
       ""},
  });
}

// The reader keeps its values between calls and does not clear them, so the caller has to see to
// it that convert_data runs once if a single series is wanted.
TEST(convert_data, a_second_call_appends_a_second_series) {
  // The reader is held here instead of going through decode, which makes a new one per call and
  // could not show the values adding up.
  gronfel reader = split_reader(fixture::build(file_of(3, "\x01\x00\x02\x00"s)));
  std::ostringstream printed;
  reader.convert_data(printed);
  reader.convert_data(printed);
  // The type code is printed again as well: the second call repeats the whole conversion from the
  // same split data, and the first call has not used that data up.
  EXPECT_EQ(printed.str(), "3\n3\n");
  EXPECT_EQ(reader.get_sample_values(), (std::vector<double>{1, 2, 1, 2}));
}

}  // namespace
