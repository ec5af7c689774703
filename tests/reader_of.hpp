// Shared by the stage tests: a reader loaded from given file bytes, run as far as a stage, and
// the marker names in order.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "test_support.hpp"

namespace stage_test {

inline const std::vector<std::string> marker_names = [] {
  std::vector<std::string> names;
  for (const auto& [name, key] : test_support::marker_keys) names.push_back(name);
  return names;
}();

// The file is gone again when the reader returns: the reader keeps it open.
inline gronfel reader_of(const std::string& bytes) {
  fixture::temp_dir dir;
  const std::string path = dir.file("input.dat");
  fixture::write_file(path, bytes);
  return gronfel(path);
}

// Runs body on a reader of the bytes as a file and on one of a copy of exactly their size in
// memory, where the sanitizers see any read past their end; kind names which.
inline void for_each_input(const std::string& bytes,
                           const std::function<void(gronfel&, const char* kind)>& body) {
  gronfel from_file = reader_of(bytes);
  body(from_file, "file");
  const std::vector<unsigned char> copy(bytes.begin(), bytes.end());
  gronfel from_memory("input.dat", copy);
  body(from_memory, "memory");
}

// A reader of the file bytes after the scan and the split, ready for convert_data.
inline gronfel split_reader(const std::string& bytes) {
  gronfel reader = reader_of(bytes);
  reader.find_markers();
  reader.split_segments();
  return reader;
}

// A reader of the file bytes after every stage before the writer; the type code line dropped.
inline gronfel decoded_reader(const std::string& bytes) {
  gronfel reader = split_reader(bytes);
  std::ostringstream type_code;
  reader.convert_data(type_code);
  return reader;
}

inline std::string text_of(const gronfel::byte_vector& bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace stage_test
