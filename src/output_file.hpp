#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gronfel_detail {

// An output file that a failed run never damages: a regular file (or a new one) is written to an
// unnamed file in the target's directory (or, where the system cannot, a hidden temporary file)
// that commit() names and renames over the target; a device or FIFO is written in place. Every
// failure throws gronfel_error naming the path and the system's reason.
class output_file {
 public:
  explicit output_file(const std::string& path);
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  // Removes the temporary file of a write that was never committed.
  ~output_file();

  // Claims space for at least this many bytes before they are written, where the file system
  // can; only a hint, so a file system that cannot is written as before.
  void reserve(std::uint64_t bytes) noexcept;
  void write(const char* data, std::size_t size);
  // Closes the file and puts it in place under the target name.
  void commit();

 private:
  void link_unnamed();
  [[noreturn]] void fail(int error_number);
  void discard() noexcept;

  std::string path;
  std::string target;
  std::string temporary;
  int descriptor = -1;
  bool unnamed = false;
  bool in_place = false;
};

}  // namespace gronfel_detail
