#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "output/output_file.hpp"

namespace gronfel_detail {

// The bytes of one input: bytes in memory that the caller keeps alive, or an open file read
// with pread as its parts are needed. A pipe or device has no offsets to read at, so it is read
// whole when opened. Every member but the constructors is const and safe from several threads.
class input_source {
 public:
  // Opens the file at path; throws gronfel_error naming it when it cannot be opened or read.
  explicit input_source(std::string path);
  // The caller's bytes, under a name for the diagnostics.
  input_source(std::string name, std::span<const unsigned char> bytes);
  input_source(const input_source&) = delete;
  input_source& operator=(const input_source&) = delete;
  ~input_source();

  const std::string& name() const { return input_name; }
  std::uint64_t size() const { return total; }
  // All bytes when they are in memory; empty for a file read as needed.
  std::span<const unsigned char> memory() const { return in_memory; }
  bool is_in_memory() const { return descriptor < 0; }
  // Copies bytes offset .. offset + out.size() - 1 to out; throws gronfel_error naming the input
  // when the file no longer holds them.
  void read(std::uint64_t offset, std::span<unsigned char> out) const;
  // Throws gronfel_error naming the input when the file read as needed is no longer the one
  // opened: another size, modification time or change time, or its name now given to another
  // file.
  void check_unchanged() const;
  // Device and inode of an opened file, for the output's check that it is not the input.
  const file_identity& identity() const { return opened_identity; }

 private:
  void read_stream(int stream);

  std::string input_name;
  int descriptor = -1;
  std::uint64_t total = 0;
  std::vector<unsigned char> owned;
  std::span<const unsigned char> in_memory;
  file_identity opened_identity;
  struct timespec modified {};
  struct timespec status_changed {};
};

}  // namespace gronfel_detail
