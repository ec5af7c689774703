#include "recording.hpp"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace py = pybind11;

namespace gronfel_python {
namespace {

// A numpy array of count doubles in memory of its own, checked against the limit first; the
// caller fills every one.
py::array_t<double> new_array(const gronfel& reader, std::uint64_t count) {
  {
    const py::gil_scoped_release unlocked;
    reader.check_room_for_values(count);
  }
  return py::array_t<double>(static_cast<py::ssize_t>(count));
}

std::span<double> contents(py::array_t<double>& array) {
  return {array.mutable_data(), static_cast<std::size_t>(array.size())};
}

void make_read_only(py::array& array) { array.attr("setflags")(py::arg("write") = false); }

py::bytes as_bytes(const std::string& text) { return py::bytes(text.data(), text.size()); }

py::bytes as_bytes(const gronfel::byte_vector& bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

recording::recording(const std::string& input_path, const slice_bounds& bounds, unsigned threads)
    : input(input_path), threads(threads) {
  {
    const py::gil_scoped_release unlocked;
    naming_file_when_out_of_memory(input, [&] {
      read_header();
      warnings = warnings_of(*reader);
    });
  }
  range = bounds.of(samples);
  // Before the decoding, so that a filter that makes one an error spares the work.
  warn(warnings);
  value_array = naming_file_when_out_of_memory(input, [&] { return decoded_values(threads); });
}

void recording::read_header() {
  reader = std::make_unique<gronfel>(gronfel::open(input));
  code = reader->type_code();
  samples = reader->sample_count();
  channel = reader->channel_name();
  time_text = reader->time_unit();
  value_text = reader->value_unit();
  try {
    time_parameters = {reader->time_step(), reader->time_origin()};
  } catch (const gronfel_error&) {
    axis_failure = std::current_exception();
  }
}

py::array recording::decoded_values(unsigned threads) {
  py::array_t<double> array = new_array(*reader, range.count);
  {
    const py::gil_scoped_release unlocked;
    // The samples go from the file straight into the array's own memory.
    reader->read_values(range.first, contents(array), threads);
  }
  make_read_only(array);
  return array;
}

std::unique_lock<std::mutex> recording::lock_reader() {
  // Waits without the GIL: the thread that holds the reader may need Python to finish, say to
  // drain the FIFO that write_table() fills.
  const py::gil_scoped_release unlocked;
  return std::unique_lock<std::mutex>(reader_use);
}

time_axis recording::axis() const {
  if (axis_failure) std::rethrow_exception(axis_failure);
  return time_parameters;
}

py::array recording::time() {
  return naming_file_when_out_of_memory(input, [this] { return time_values(); });
}

py::array recording::time_values() {
  if (!time_array) {
    // A bad time axis fails before any memory is taken.
    static_cast<void>(axis());
    py::array_t<double> times = new_array(*reader, range.count);
    {
      const std::unique_lock<std::mutex> lock = lock_reader();
      const py::gil_scoped_release unlocked;
      // The table's time column, on the threads the values were read on.
      reader->read_times(range.first, contents(times), threads);
    }
    make_read_only(times);
    time_array = times;
  }
  return time_array;
}

py::dict recording::segments() {
  const std::unique_lock<std::mutex> lock = lock_reader();
  return naming_file_when_out_of_memory(input, [this] {
    py::dict result;
    for (const auto& [name, key] : reader->get_marker_table()) {
      result[py::str(name)] = as_bytes(reader->get_segment_bytes(name));
    }
    return result;
  });
}

py::dict recording::summary() {
  const std::unique_lock<std::mutex> lock = lock_reader();
  py::dict result;
  for (const auto& [name, text] : reader->summary()) result[py::str(name)] = decoded(text);
  return result;
}

py::dict recording::elements() {
  const std::unique_lock<std::mutex> lock = lock_reader();
  return naming_file_when_out_of_memory(input, [this] {
    py::dict result;
    for (const auto& [name, key] : reader->get_marker_table()) {
      py::list list;
      for (const std::string& element : reader->get_segment_elements(name)) {
        list.append(as_bytes(element));
      }
      result[py::str(name)] = list;
    }
    return result;
  });
}

void recording::write_table(const std::string& output_path, unsigned threads) {
  const py::gil_scoped_release unlocked;
  const std::lock_guard<std::mutex> lock(reader_use);
  naming_file_when_out_of_memory(input, [&] { reader->write_table(output_path, threads); });
}

namespace {

// A reader past read_channel, and the warnings its input gives.
struct prepared_conversion {
  std::optional<gronfel> reader;
  run_warnings warnings;
};

prepared_conversion prepare_conversion(const std::string& input) {
  prepared_conversion run;
  const py::gil_scoped_release unlocked;
  naming_file_when_out_of_memory(input, [&] {
    run.reader.emplace(gronfel::open(input));
    run.warnings = warnings_of(*run.reader);
  });
  return run;
}

void write_conversion(prepared_conversion& run, const std::string& input, const std::string& output,
                      unsigned threads) {
  const py::gil_scoped_release unlocked;
  naming_file_when_out_of_memory(input, [&] { run.reader->write_table(output, threads); });
}

}  // namespace

void convert(const std::string& input, const std::string& output, unsigned threads) {
  prepared_conversion run = prepare_conversion(input);
  // Before the table is written, so that a filter that makes one an error leaves the output as
  // it was.
  warn(run.warnings);
  write_conversion(run, input, output, threads);
}

std::vector<std::string> convert_quietly(const std::string& input, const std::string& output,
                                         unsigned threads) {
  prepared_conversion run = prepare_conversion(input);
  write_conversion(run, input, output, threads);
  std::vector<std::string> texts;
  if (!run.warnings.incomplete.empty()) texts.push_back(std::move(run.warnings.incomplete));
  for (std::string& text : run.warnings.channels) texts.push_back(std::move(text));
  return texts;
}

}  // namespace gronfel_python
