// The gronfel Python module: reads recordings into numpy arrays and writes their tables.
#include <pybind11/pybind11.h>

#include <memory>
#include <ostream>
#include <string>

#include "errors.hpp"
#include "gronfel.hpp"
#include "recording.hpp"

namespace py = pybind11;

namespace {

// A str, bytes or os.PathLike as the bytes the system sees, as the os module passes it on.
std::string file_system_path(const py::object& path) {
  auto text = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
  if (!text) throw py::error_already_set();
  if (PyUnicode_Check(text.ptr())) {
    text = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!text) throw py::error_already_set();
  }
  std::string bytes = text.cast<std::string>();
  if (bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return bytes;
}

std::unique_ptr<gronfel_python::recording> read_recording(const py::object& path) {
  return std::make_unique<gronfel_python::recording>(file_system_path(path));
}

void convert_file(const py::object& input_path, const py::object& output_path) {
  const std::string input = file_system_path(input_path);
  const std::string output = file_system_path(output_path);
  const py::gil_scoped_release unlocked;
  gronfel_python::naming_file_when_out_of_memory(input, [&] {
    gronfel reader{input};
    reader.find_markers();
    reader.split_segments();
    // A stream without a buffer drops the element type code line.
    std::ostream discarded(nullptr);
    reader.convert_data(discarded);
    reader.write_data(output, gronfel_python::table_precision, gronfel_python::table_width);
  });
}

std::string description(const gronfel_python::recording& self) {
  return "<gronfel.Recording of " + std::to_string(self.size()) + " values, type " +
         std::to_string(self.type_code()) + ">";
}

}  // namespace

PYBIND11_MODULE(_gronfel, module) {
  module.doc() = "Reads keyed block measurement files into numpy arrays.";
  gronfel_python::register_error_translation(module);
  module.attr("__version__") = GRONFEL_VERSION;

  using gronfel_python::recording;
  py::class_<recording>(module, "Recording",
                        "One decoded recording, made by gronfel.read(); its values and times are "
                        "the doubles of the table's two columns.")
      .def_property_readonly("values", &recording::values,
                             "Decoded and scaled values, float64, read-only.")
      .def_property_readonly("time", &recording::time,
                             "Time of each value, i * step + origin, float64, read-only.")
      .def_property_readonly(
          "time_step", [](const recording& self) { return self.time_axis().step; },
          "Time between two values, as the table is written with.")
      .def_property_readonly(
          "time_origin", [](const recording& self) { return self.time_axis().origin; },
          "Time of the first value.")
      .def_property_readonly(
          "path", [](const recording& self) { return gronfel_python::file_name_text(self.path()); },
          "The input file, as given to read().")
      .def_property_readonly("type_code", &recording::type_code, "Element type code, 3 to 8.")
      .def_property_readonly(
          "channel_name",
          [](const recording& self) { return gronfel_python::decoded(self.channel_name()); })
      .def_property_readonly(
          "time_unit",
          [](const recording& self) { return gronfel_python::decoded(self.time_unit()); })
      .def_property_readonly(
          "value_unit",
          [](const recording& self) { return gronfel_python::decoded(self.value_unit()); })
      .def_property_readonly("segments", &recording::segments,
                             "Marker name to the bytes of its segment, key included.")
      .def_property_readonly("elements", &recording::elements,
                             "Marker name to the list of its elements, as bytes.")
      .def(
          "write_table",
          [](recording& self, const py::object& path) { self.write_table(file_system_path(path)); },
          py::arg("path"), "Writes the table exactly as the command line does.")
      .def("__len__", &recording::size)
      .def("__repr__", &description);

  module.def("read", &read_recording, py::arg("path"),
             "Reads and decodes a recording; releases the GIL while it does.");
  module.def("convert", &convert_file, py::arg("input"), py::arg("output"),
             "Converts input into the table output, as the command line does, without its "
             "report.");
}
