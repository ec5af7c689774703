#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "system/file_identity.hpp"

namespace gronfel_detail {

// The bytes of one input: bytes in memory that the caller keeps alive, an open file read with
// pread as its parts are needed, or a caller's source read the same way. A pipe or device has no
// offsets to read at, and a file of procfs or sysfs no true size, so they are read whole when
// opened. Every member but the constructors is const and safe from several threads (a caller's
// source must be too).
class input_source {
 public:
  // Fills `out` with the bytes from `offset` on; returns how many, fewer only at the end.
  using read_at_function =
      std::function<std::size_t(std::uint64_t offset, std::span<unsigned char> out)>;

  // Opens the file at path; throws gronfel_error naming it when it cannot be opened or read.
  explicit input_source(std::string path);
  // The caller's bytes, under a name for the diagnostics.
  input_source(std::string name, std::span<const unsigned char> bytes);
  // The `size` bytes a caller's source gives, under a name for the diagnostics.
  input_source(std::string name, std::uint64_t size, read_at_function read_at);
  input_source(const input_source&) = delete;
  input_source& operator=(const input_source&) = delete;
  ~input_source();

  const std::string& name() const { return input_name; }
  std::uint64_t size() const { return total; }
  // All bytes when they are in memory; empty for a file or source read as needed.
  std::span<const unsigned char> memory() const { return in_memory; }
  bool is_in_memory() const { return descriptor < 0 && !read_at; }
  // Copies bytes offset .. offset + out.size() - 1 to out; throws gronfel_error naming the input
  // when the file or source no longer holds them (a caller's source may throw its own failure).
  void read(std::uint64_t offset, std::span<unsigned char> out) const;
  // Throws gronfel_error naming the input when the file read as needed is no longer the one
  // opened: another size, modification time or change time, or its name now given to another
  // file.
  void check_unchanged() const;
  // Device and inode of an opened file, for the output's check that it is not the input; none
  // for bytes in memory or a caller's source.
  const file_identity& identity() const { return opened_identity; }

 private:
  void read_stream(int stream);
  void read_from_source(std::uint64_t offset, std::span<unsigned char> out) const;

  std::string input_name;
  int descriptor = -1;
  std::uint64_t total = 0;
  read_at_function read_at;
  std::vector<unsigned char> owned;
  std::span<const unsigned char> in_memory;
  file_identity opened_identity;
  struct timespec modified {};
  struct timespec status_changed {};
};

}  // namespace gronfel_detail
