#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gronfel.hpp"
#include "time_axis.hpp"

namespace gronfel_python {

// The table's layout, as the command line writes it: nine decimals, columns of 25 characters.
inline constexpr std::int32_t table_precision = 9;
inline constexpr std::int32_t table_width = 25;

// One decoded input file. The reader stays alive behind it so that write_table() goes through
// the same writer, and its output safety, as the command line.
class recording {
 public:
  // Runs every stage up to the decoding with the GIL released; called with the GIL held.
  explicit recording(const std::string& input_path);

  pybind11::array values() const { return value_array; }
  // Throws the time step's or origin's conversion failure, as write_table() would.
  pybind11::array time();
  gronfel_detail::time_axis time_axis() const;
  std::int32_t type_code() const { return code; }
  const std::string& channel_name() const { return channel; }
  const std::string& time_unit() const { return time_text; }
  const std::string& value_unit() const { return value_text; }
  std::size_t size() const { return count; }
  const std::string& path() const { return input; }
  pybind11::dict segments();
  pybind11::dict elements();
  // Releases the GIL while it writes.
  void write_table(const std::string& output_path);

 private:
  // Every stage up to the decoding, without the interpreter; returns the values.
  std::unique_ptr<std::vector<double>> decode();
  pybind11::array time_values();
  // The reader's lock, waited for without the GIL; called with the GIL held.
  std::unique_lock<std::mutex> lock_reader();

  std::string input;
  std::unique_ptr<gronfel> reader;
  // Every use of the reader after construction; write_table() runs without the GIL.
  std::mutex reader_use;
  pybind11::object value_array;
  pybind11::object time_array;
  gronfel_detail::time_axis axis{};
  std::exception_ptr axis_failure;
  std::int32_t code = 0;
  std::size_t count = 0;
  std::string channel;
  std::string time_text;
  std::string value_text;
};

}  // namespace gronfel_python
