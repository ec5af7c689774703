// Shared by the in-process benchmarks: the generated input files and a stream that drops text.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>

#include "fixture.hpp"

namespace bench_inputs {

inline constexpr int i16_code = 4;
// 16 MiB of 16-bit samples: large enough that the stages run at memory, not cache, speed.
inline constexpr std::uint64_t large_samples = std::uint64_t{1} << 23;

#if defined(__GLIBC__)
// Large buffers get fresh pages, as in a real run, not ones an earlier benchmark freed.
inline const bool fresh_large_buffers = mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1;
#endif

class null_buffer : public std::streambuf {
 protected:
  int_type overflow(int_type byte) override { return traits_type::not_eof(byte); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

inline const fixture::temp_dir& scratch() {
  static const fixture::temp_dir dir;
  return dir;
}

// The typical recording with `count` damped samples of the type, written once per run.
inline const std::string& generated_file(int code, std::uint64_t count) {
  static std::map<std::pair<int, std::uint64_t>, std::string> paths;
  auto [entry, added] = paths.try_emplace({code, count});
  if (added) {
    entry->second =
        scratch().file("typical_" + std::to_string(code) + "_" + std::to_string(count) + ".dat");
    fixture::write_generated(entry->second, code, count);
  }
  return entry->second;
}

inline std::int64_t file_size(const std::string& path) {
  return static_cast<std::int64_t>(std::filesystem::file_size(path));
}

}  // namespace bench_inputs
