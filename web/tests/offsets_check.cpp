// Reads and writes of a sparse file at offsets around 2^32 and 2^33 through the library's
// positional I/O and its input, in the WebAssembly build under node: the system interface's own
// pread and pwrite would keep only the low 32 bits and read other bytes without a word.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "input/input_source.hpp"
#include "system/positional_io.hpp"

namespace {

constexpr std::uint64_t gib = std::uint64_t{1} << 30;
// Eight bytes each, none overlapping: just below and above 2^31, 2^32 and 2^33.
constexpr std::uint64_t offsets[] = {2 * gib - 8,  2 * gib + 8, 4 * gib - 16, 4 * gib,
                                     4 * gib + 16, 8 * gib - 8, 8 * gib,      8 * gib + 24};

// Eight bytes that tell the offset they were written at.
std::string stamp(std::uint64_t offset) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((offset >> (8 * i)) ^ 0x5a);
  return bytes;
}

int failures = 0;

void expect(bool condition, const std::string& what) {
  if (condition) return;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  ++failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "sparse.bin").string();
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (descriptor < 0) return 2;
  for (const std::uint64_t offset : offsets) {
    const std::string bytes = stamp(offset);
    expect(gronfel_detail::write_at(descriptor, bytes.data(), bytes.size(), offset) == 8,
           "write at " + std::to_string(offset));
  }
  // The file position stays where it was, as with pwrite.
  expect(::lseek(descriptor, 0, SEEK_CUR) == 0, "the file position moved");
  for (const std::uint64_t offset : offsets) {
    std::string back(8, '\0');
    expect(gronfel_detail::read_at(descriptor, back.data(), back.size(), offset) == 8 &&
               back == stamp(offset),
           "read at " + std::to_string(offset) + " through read_at");
  }
  ::close(descriptor);
  {
    const gronfel_detail::input_source input(path);
    expect(input.size() == offsets[std::size(offsets) - 1] + 8,
           "size " + std::to_string(input.size()));
    for (const std::uint64_t offset : offsets) {
      std::vector<unsigned char> back(8);
      input.read(offset, back);
      expect(std::string(back.begin(), back.end()) == stamp(offset),
             "read at " + std::to_string(offset) + " through the input");
    }
  }
  std::filesystem::remove(path);
  if (failures == 0)
    std::printf("reads and writes at %zu offsets up to 2^33 + 24 agree\n", std::size(offsets));
  return failures == 0 ? 0 : 1;
}
