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

// A stage's diagnostic after the path of reader_of's input, which begins every diagnostic about
// the input; the whole text, marked, when it does not begin so.
inline std::string after_input(const std::string& what) {
  const std::string name = "/input.dat: ";
  const std::size_t at = what.find(name);
  if (what.empty() || what[0] != '/' || at == std::string::npos) return "(no input path) " + what;
  return what.substr(at + name.size());
}

inline std::string text_of(const gronfel::byte_vector& bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace stage_test
