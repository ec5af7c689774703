#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "gronfel.hpp"

// What the binding needs from the reader that the library's public interface does not give yet.
// Each is meant to be replaced by a call of the reader once it has one; nothing else in the
// binding reaches past gronfel.hpp.
namespace gronfel_python {

// The input file as it was before the reader opened it, to tell whether it is still the same
// file once the values are read, and what its last byte is.
class input_watch {
 public:
  explicit input_watch(const std::string& path);
  input_watch(const input_watch&) = delete;
  input_watch& operator=(const input_watch&) = delete;
  ~input_watch();

  // Throws gronfel_error "PATH: the input changed while it was read" when the file at the path
  // now has another size, modification time or inode. Nothing for a pipe or device.
  void check_unchanged() const;
  // Whether the file's last byte is ';'; true for a pipe or device, which cannot be read again.
  bool ends_with_semicolon() const;

 private:
  std::string path;
  int descriptor = -1;
  struct stat before {};
};

// The binding's own text of the warning for a file cut short or without samples (the last byte
// is not the data block's ';', or there is no |CS block); empty for a whole file.
std::string stand_in_cut_file_warning(const gronfel& reader, const input_watch& watch);

// The warning for a file that is not whole, as the program writes it after "gronfel: "; empty for
// a whole file. After read_channel. The reader's own text once it has gronfel::incompleteness().
template <typename reader_type>
std::string cut_file_warning(const reader_type& reader, [[maybe_unused]] const input_watch& watch) {
  if constexpr (requires { reader.incompleteness(); }) {
    return reader.incompleteness().value_or(std::string());
  } else {
    return stand_in_cut_file_warning(reader, watch);
  }
}

// Throws the reader's out-of-memory gronfel_error naming path when `count` more doubles would
// pass the memory limit that applies (where the kernel would kill the process instead).
void check_memory_for_values(const std::string& path, std::uint64_t count);

}  // namespace gronfel_python
