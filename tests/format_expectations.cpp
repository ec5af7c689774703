// Writes what printf's %.*f writes for a sweep of doubles, one "BITS PRECISION TEXT" line each:
// the expectations made natively that the WebAssembly build's formatter is checked against.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

double from_bits(std::uint64_t bits) {
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void expect(double value, int precision) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  std::printf("%016" PRIx64 " %d %.*f\n", bits, precision, precision, value);
}

}  // namespace

int main() {
  std::mt19937_64 rng(0x67726f6e66656cull);
  for (int i = 0; i < 100'000; ++i) expect(from_bits(rng()), 9);
  std::uniform_real_distribution<double> reading(-1e3, 1e3);
  for (int i = 0; i < 100'000; ++i) expect(reading(rng), 9);
  std::uniform_int_distribution<int> raw(-32768, 32767);
  for (int i = 0; i < 100'000; ++i) expect(raw(rng) * (10.0 / 32768.0) + 0.001, 9);
  for (int i = 0; i < 100'000; ++i) expect(i * 1e-4 + 1234.5678, 9);
  // Halfway cases at nine decimals and their neighbours.
  for (int i = 0; i < 50'000; ++i) {
    const double tie = std::ldexp(static_cast<double>((rng() % (1ull << 33)) | 1), -10);
    expect(tie, 9);
    expect(std::nextafter(tie, INFINITY), 9);
    expect(std::nextafter(tie, -INFINITY), 9);
  }
  for (int exponent = -1074; exponent <= 1023; ++exponent) {
    for (const int precision : {0, 9, 17, 20}) {
      expect(std::ldexp(1.0, exponent), precision);
      expect(-std::nextafter(std::ldexp(1.0, exponent), 0.0), precision);
    }
  }
  for (const int precision : {0, 1, 6, 19, 20, 340}) {
    for (int i = 0; i < 5'000; ++i) expect(from_bits(rng()), precision);
  }
  return 0;
}
