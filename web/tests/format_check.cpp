// Checks the WebAssembly build's formatter, as the table writes numbers, against the lines of
// expectations the native build's printf wrote ("BITS PRECISION TEXT"); prints the count.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "table/fixed_format.hpp"

// Rebuilds each double from its hexadecimal bits, formats it plain and padded to a field, and
// compares both with the expected text. Both calls write to one buffer, so each result is copied
// out before the next. The exit code is 2 for wrong arguments or an unopened file, 1 for a
// mismatch or no lines, otherwise 0.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream lines(argv[1]);
  if (!lines) return 2;
  std::uint64_t checked = 0;
  std::uint64_t mismatches = 0;
  std::string line;
  std::vector<char> text(2000);
  while (std::getline(lines, line)) {
    char* end = nullptr;
    const std::uint64_t bits = std::strtoull(line.c_str(), &end, 16);
    // Parsing resumes where the bits ended and leaves end on the space before the text, hence end
    // + 1.
    const int precision = static_cast<int>(std::strtol(end, &end, 10));
    const std::string expected(end + 1);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    const std::string ours(text.data(),
                           gronfel_detail::format_fixed(value, precision, text.data()));
    const std::size_t width = 25;
    const std::string field(
        text.data(), gronfel_detail::format_fixed_field(value, precision, width, text.data()));
    // Right-aligned: a 4-character text gets 21 spaces, one of 25 or more none.
    const std::string expected_field =
        expected.size() < width ? std::string(width - expected.size(), ' ') + expected : expected;
    ++checked;
    if (ours == expected && field == expected_field) continue;
    if (++mismatches <= 10) {
      std::cerr << "bits " << line.substr(0, 16) << " precision " << precision << ": " << ours
                << " instead of " << expected << "\n";
    }
  }
  std::printf("checked %" PRIu64 " values against the native printf, %" PRIu64 " differ\n", checked,
              mismatches);
  return checked > 0 && mismatches == 0 ? 0 : 1;
}
