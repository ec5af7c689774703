// Shared by the stage tests: a reader loaded from given file bytes, and the marker names in order.
#pragma once

#include <string>
#include <vector>

#include "fixture.hpp"
#include "gronfel.hpp"

namespace stage_test {

inline const std::vector<std::string> marker_names = {
    "datas marker", "datyp marker", "dimen marker", "ename marker", "fileo marker", "intro marker",
    "minma marker", "param marker", "punit marker", "sampl marker", "typei marker", "vendo marker"};

// The file is gone again when the reader returns: loading keeps every byte in memory.
inline gronfel reader_of(const std::string& bytes) {
  fixture::temp_dir dir;
  const std::string path = dir.file("input.dat");
  fixture::write_file(path, bytes);
  return gronfel(path);
}

inline std::string text_of(const gronfel::byte_vector& bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace stage_test
