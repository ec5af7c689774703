#include "recording.hpp"

#include <charconv>
#include <memory>
#include <new>
#include <sstream>
#include <utility>

#include "errors.hpp"

namespace py = pybind11;

namespace gronfel_python {
namespace {

std::int32_t printed_type_code(const std::string& line) {
  std::int32_t value = 0;
  std::from_chars(line.data(), line.data() + line.size(), value);
  return value;
}

// Hands size doubles at data to a read-only numpy array that keeps their owner alive.
template <typename owned_type>
py::array wrap(std::unique_ptr<owned_type> owner, const double* data, std::size_t size) {
  using pointer = typename std::unique_ptr<owned_type>::pointer;
  const py::capsule keeper(owner.get(), [](void* held) {
    const std::unique_ptr<owned_type> released(static_cast<pointer>(held));
  });
  // Only now that the capsule holds it, so that a failure to make the capsule frees it.
  owner.release();
  py::array_t<double> array({size}, {sizeof(double)}, data, keeper);
  array.attr("setflags")(py::arg("write") = false);
  return array;
}

py::bytes as_bytes(const std::string& text) { return py::bytes(text.data(), text.size()); }

py::bytes as_bytes(const gronfel::byte_vector& bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

recording::recording(const std::string& input_path) : input(input_path) {
  std::unique_ptr<std::vector<double>> decoded_values;
  {
    const py::gil_scoped_release unlocked;
    decoded_values = naming_file_when_out_of_memory(input, [this] { return decode(); });
  }
  count = decoded_values->size();
  // Made once the GIL is back and never later: a lazy wrap could run twice when the GIL changes
  // hands.
  const double* const data = decoded_values->data();
  value_array = naming_file_when_out_of_memory(
      input, [&] { return wrap(std::move(decoded_values), data, count); });
}

std::unique_lock<std::mutex> recording::lock_reader() {
  // Waits without the GIL: the thread that holds the reader may need Python to finish, say to
  // drain the FIFO that write_table() fills.
  const py::gil_scoped_release unlocked;
  return std::unique_lock<std::mutex>(reader_use);
}

std::unique_ptr<std::vector<double>> recording::decode() {
  reader = std::make_unique<gronfel>(input);
  reader->find_markers();
  reader->split_segments();
  std::ostringstream type_code_line;
  reader->convert_data(type_code_line);
  code = printed_type_code(type_code_line.str());
  auto values = std::make_unique<std::vector<double>>(reader->get_sample_values());
  const auto sampl = reader->get_segment_elements("sampl marker");
  const auto ename = reader->get_segment_elements("ename marker");
  const auto punit = reader->get_segment_elements("punit marker");
  const gronfel_detail::table_header header =
      gronfel_detail::read_table_header(ename, sampl, punit);
  channel = header.channel_name;
  time_text = header.time_unit;
  value_text = header.value_unit;
  try {
    axis =
        gronfel_detail::read_time_axis(input, sampl, reader->get_segment_elements("minma marker"));
  } catch (const gronfel_error&) {
    axis_failure = std::current_exception();
  }
  return values;
}

gronfel_detail::time_axis recording::time_axis() const {
  if (axis_failure) std::rethrow_exception(axis_failure);
  return axis;
}

py::array recording::time() {
  return naming_file_when_out_of_memory(input, [this] { return time_values(); });
}

py::array recording::time_values() {
  if (!time_array) {
    const gronfel_detail::time_axis checked = time_axis();
    // Left uninitialised: every value is written below.
    std::unique_ptr<double[]> times(new double[count]);
    double* const out = times.get();
    {
      const py::gil_scoped_release unlocked;
      // The table's time column: two roundings, never a running sum.
      for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<double>(i) * checked.step + checked.origin;
      }
    }
    time_array = wrap(std::move(times), out, count);
  }
  return time_array;
}

py::dict recording::segments() {
  const std::unique_lock<std::mutex> lock = lock_reader();
  py::dict result;
  for (const auto& [name, key] : reader->get_marker_table()) {
    result[py::str(name)] = as_bytes(reader->get_segment_bytes(name));
  }
  return result;
}

py::dict recording::elements() {
  const std::unique_lock<std::mutex> lock = lock_reader();
  py::dict result;
  for (const auto& [name, key] : reader->get_marker_table()) {
    py::list list;
    for (const std::string& element : reader->get_segment_elements(name)) {
      list.append(as_bytes(element));
    }
    result[py::str(name)] = list;
  }
  return result;
}

void recording::write_table(const std::string& output_path) {
  const py::gil_scoped_release unlocked;
  const std::lock_guard<std::mutex> lock(reader_use);
  naming_file_when_out_of_memory(
      input, [&] { reader->write_data(output_path, table_precision, table_width); });
}

}  // namespace gronfel_python
