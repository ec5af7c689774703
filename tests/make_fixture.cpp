// make_fixture: writes an input file of the converter's format from a readable description.
//
//   make_fixture DESCRIPTION_FILE OUTPUT_FILE
//   make_fixture --generate TYPE COUNT OUTPUT_FILE
//
// The second form writes the typical recording (channel Pressure_Cyl1 in bar, time step
// 1E-04 s, time origin 0.25; scaling on for i16) with COUNT samples of TYPE (u16 i16 u64 i64
// f32 f64) from the damped signal below, streamed in chunks: for benchmark inputs.
//
// Description format, one item per line; leading blanks are skipped, a trailing CR is dropped.
//
//   # comment                      whole-line comments and blank lines are ignored
//   |CD,2,@len,1.0E-04,1,1,s,0,0,0 a header block, written as it stands, in file order;
//                                  one trailing ';' is optional and dropped (the separator
//                                  is written after every header block)
//   data |CS,1,@len,1,             the data block up to the first sample byte
//                                  (default |CS,1,@len,1,; "data" alone: none)
//   samples i16 1 2 -3 0x8000      samples of one type, decimal or 0x + bit pattern;
//                                  floats also take nan, inf, -0, 1.5e-3
//   hex 3b 00 ff00                 raw sample bytes, two hex digits each
//   generate i16 1200 pressure 600 COUNT samples of a signal, optional PERIOD in samples:
//                                  ramp (0, 1, 2, ...), damped (sine bursts with noise,
//                                  default period 5000), pressure (engine cylinder pressure,
//                                  one four-stroke cycle per period, default 600, in bar/100)
//   separator ;\r\n                written after each header block (default ;\r\n)
//   tail ;                         written after the samples (default ;)
//   typical i16                    start from the typical recording of that type
//   element |CN 6 Cylinder 1       set element 6 of block |CN to the rest of the line
//
// Samples, hex and generate lines append to the sample bytes in order. separator and tail
// take the escapes \r \n \t \\ \xHH; everything else is literal. In any block, an element 1
// of @len becomes the byte length of the rest of the block (in the data block: the number
// of sample bytes), and an element @size becomes the number of sample bytes. Generated
// signals are fractions of full scale: integers span their type's range, floats are 10 times
// the fraction. Exit status: 0 when written, 1 on an error, 2 on a usage error.

#include <charconv>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "fixture.hpp"

namespace {

int usage() {
  std::cerr << "usage: make_fixture DESCRIPTION_FILE OUTPUT_FILE\n"
               "       make_fixture --generate TYPE COUNT OUTPUT_FILE\n";
  return 2;
}

std::uint64_t parse_count(std::string_view text) {
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc{} || end != text.data() + text.size()) {
    throw std::invalid_argument("bad sample count '" + std::string(text) + "'");
  }
  return count;
}

int run(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--generate") {
    const int code = fixture::type_of_name(argv[2]).code;
    fixture::write_generated(argv[4], code, parse_count(argv[3]));
    return 0;
  }
  if (argc != 3 || std::string_view(argv[1]).starts_with("--")) return usage();
  const fixture::description desc = fixture::parse_description(fixture::read_file(argv[1]));
  fixture::write_file(argv[2], fixture::build(desc));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "make_fixture: " << (argc == 3 ? std::string(argv[1]) + ": " : "") << error.what()
              << '\n';
    return 1;
  }
}
