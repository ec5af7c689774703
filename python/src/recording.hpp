#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors.hpp"
#include "gronfel/gronfel.hpp"
#include "sample_range.hpp"

namespace gronfel_python {

// Row i of the table is at time i * step + origin.
struct time_axis {
  double step = 0;
  double origin = 0;
};

// One recording and the values of a range of its samples. The reader stays alive behind it so
// that write_table() goes through the same writer, and its output safety, as the command line.
class recording {
 public:
  // Reads the header and decodes the range of samples `bounds` selects straight into the array
  // on `threads` threads (0: the library's choice), with the GIL released; called with the GIL
  // held. A file cut short is read all the same, after a gronfel.IncompleteWarning, and so is
  // one of several channels, after a gronfel.ChannelsWarning.
  recording(const std::string& input_path, const slice_bounds& bounds, unsigned threads);

  pybind11::array values() const { return value_array; }
  // Throws the time step's or origin's conversion failure, as write_table() would.
  pybind11::array time();
  time_axis axis() const;
  std::int32_t type_code() const { return code; }
  const std::string& channel_name() const { return channel; }
  const std::string& time_unit() const { return time_text; }
  const std::string& value_unit() const { return value_text; }
  // The values read: range.count of them, from sample range.first on.
  std::size_t size() const { return static_cast<std::size_t>(range.count); }
  std::uint64_t start() const { return range.first; }
  std::uint64_t sample_count() const { return samples; }
  bool whole() const { return warnings.incomplete.empty(); }
  const std::string& path() const { return input; }
  pybind11::dict segments();
  // What the file holds in words, under the library's names (channel, samples, time step, ...).
  pybind11::dict summary();
  pybind11::dict elements();
  // Writes the whole recording's table on `threads` threads; releases the GIL while it writes.
  void write_table(const std::string& output_path, unsigned threads);

 private:
  // The stages up to the sample count, without the interpreter.
  void read_header();
  pybind11::array decoded_values(unsigned threads);
  pybind11::array time_values();
  // The reader's lock, waited for without the GIL; called with the GIL held.
  std::unique_lock<std::mutex> lock_reader();

  std::string input;
  // The threads the values are read on, and the times computed on.
  unsigned threads;
  std::unique_ptr<gronfel> reader;
  // Every use of the reader after construction; write_table() runs without the GIL.
  std::mutex reader_use;
  pybind11::object value_array;
  pybind11::object time_array;
  time_axis time_parameters{};
  std::exception_ptr axis_failure;
  std::int32_t code = 0;
  std::uint64_t samples = 0;
  sample_range range;
  run_warnings warnings;
  std::string channel;
  std::string time_text;
  std::string value_text;
};

// Converts input into the table output as the command line does, without its report, on
// `threads` threads; releases the GIL while it reads and writes.
void convert(const std::string& input, const std::string& output, unsigned threads);

// The same without Python's warnings machinery, which is one for all threads: the warnings of the
// input, in order, for the caller to report.
std::vector<std::string> convert_quietly(const std::string& input, const std::string& output,
                                         unsigned threads);

}  // namespace gronfel_python
