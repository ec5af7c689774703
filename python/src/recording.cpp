#include "recording.hpp"

#include <sys/mman.h>

#include <charconv>
#include <new>
#include <sstream>
#include <utility>

namespace py = pybind11;

namespace gronfel_python {
namespace {

const std::string& element_or_empty(const std::vector<std::string>& elements, std::size_t index) {
  static const std::string empty;
  return index < elements.size() ? elements[index] : empty;
}

std::int32_t printed_type_code(const std::string& line) {
  std::int32_t value = 0;
  std::from_chars(line.data(), line.data() + line.size(), value);
  return value;
}

// Hands the vector's buffer to a read-only numpy array that owns it.
py::array wrap(std::unique_ptr<std::vector<double>> values) {
  std::vector<double>* const owned = values.release();
  const py::capsule owner(owned,
                          [](void* held) { delete static_cast<std::vector<double>*>(held); });
  py::array_t<double> array({owned->size()}, {sizeof(double)}, owned->data(), owner);
  array.attr("setflags")(py::arg("write") = false);
  return array;
}

// Memory for count doubles that the kernel may back with huge pages, as numpy does for its own
// large arrays: first touch of 4 KiB pages would cost more than computing the values.
struct page_buffer {
  explicit page_buffer(std::size_t count) : bytes(count * sizeof(double)) {
    if (bytes == 0) return;
    void* memory =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    ::madvise(memory, bytes, MADV_HUGEPAGE);
    data = static_cast<double*>(memory);
  }
  page_buffer(const page_buffer&) = delete;
  page_buffer& operator=(const page_buffer&) = delete;
  ~page_buffer() {
    if (data != nullptr) ::munmap(data, bytes);
  }

  std::size_t bytes;
  double* data = nullptr;
};

py::array wrap(std::unique_ptr<page_buffer> buffer) {
  page_buffer* const owned = buffer.release();
  const py::capsule owner(owned, [](void* held) { delete static_cast<page_buffer*>(held); });
  py::array_t<double> array({owned->bytes / sizeof(double)}, {sizeof(double)}, owned->data, owner);
  array.attr("setflags")(py::arg("write") = false);
  return array;
}

py::bytes as_bytes(const std::string& text) { return py::bytes(text.data(), text.size()); }

py::bytes as_bytes(const gronfel::byte_vector& bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

recording::recording(const std::string& input_path)
    : reader(std::make_unique<gronfel>(input_path)) {
  reader->find_markers();
  reader->split_segments();
  std::ostringstream type_code_line;
  reader->convert_data(type_code_line);
  code = printed_type_code(type_code_line.str());
  unwrapped_values = std::make_unique<std::vector<double>>(reader->get_sample_values());
  count = unwrapped_values->size();
  const auto sampl = reader->get_segment_elements("sampl marker");
  channel = element_or_empty(reader->get_segment_elements("ename marker"), 6);
  time_text = element_or_empty(sampl, 5);
  value_text = element_or_empty(reader->get_segment_elements("punit marker"), 7);
  try {
    axis = gronfel_detail::read_time_axis(input_path, sampl,
                                          reader->get_segment_elements("minma marker"));
  } catch (const gronfel_error&) {
    axis_failure = std::current_exception();
  }
}

py::array recording::values() {
  if (!value_array) value_array = wrap(std::move(unwrapped_values));
  return value_array;
}

gronfel_detail::time_axis recording::time_axis() const {
  if (axis_failure) std::rethrow_exception(axis_failure);
  return axis;
}

py::array recording::time() {
  if (!time_array) {
    const gronfel_detail::time_axis checked = time_axis();
    auto times = std::make_unique<page_buffer>(count);
    {
      const py::gil_scoped_release unlocked;
      double* const out = times->data;
      // The table's time column: two roundings, never a running sum.
      for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<double>(i) * checked.step + checked.origin;
      }
    }
    time_array = wrap(std::move(times));
  }
  return time_array;
}

py::dict recording::segments() {
  const std::lock_guard<std::mutex> lock(reader_use);
  py::dict result;
  for (const auto& [name, key] : reader->get_marker_table()) {
    result[py::str(name)] = as_bytes(reader->get_segment_bytes(name));
  }
  return result;
}

py::dict recording::elements() {
  const std::lock_guard<std::mutex> lock(reader_use);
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
  reader->write_data(output_path, 9, 25);
}

}  // namespace gronfel_python
