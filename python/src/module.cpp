// The gronfel Python module: reads recordings into numpy arrays and writes their tables.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "batch_worker.hpp"
#include "errors.hpp"
#include "recording.hpp"
#include "sample_range.hpp"

namespace py = pybind11;

namespace {

// A str, bytes or os.PathLike as the bytes the system sees, as the os module passes it on.
std::string file_system_path(const py::object& path) {
  // PyOS_FSPath hands back a new reference to a str or bytes, which reinterpret_steal takes over
  // without another increment. For other types, say an int, it gives null with TypeError already
  // set, which error_already_set then carries on to the caller.
  auto text = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
  if (!text) throw py::error_already_set();
  if (PyUnicode_Check(text.ptr())) {
    // A str goes through the file system encoding and its error handler, so a name that
    // os.listdir() could not fully decode comes back as its original bytes. A bytes path skips
    // this step and is used as it is.
    text = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!text) throw py::error_already_set();
  }
  std::string bytes = text.cast<std::string>();
  // A std::string can hold a NUL, but a C path ends at the first one: "a\0b" would name the file
  // "a".
  if (bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return bytes;
}

// A thread count as the reader takes it: 0 for the library's choice.
unsigned thread_count(int threads) {
  // Tested while still signed: the cast below would turn -1 into 4294967295 threads.
  if (threads < 0) throw py::value_error("threads must be 0 (the library's choice) or more");
  return static_cast<unsigned>(threads);
}

// The recording is built on the heap because its mutex makes it neither copyable nor movable. The
// unique_ptr matches the default holder of the class binding, so ownership passes to the Python
// object.
std::unique_ptr<gronfel_python::recording> read_recording(const py::object& path,
                                                          const py::object& start,
                                                          const py::object& stop, int threads) {
  const std::string input = file_system_path(path);
  // The bounds cannot be resolved yet, since the sample count is known only after the header is
  // read. Bounds of a wrong type therefore raise TypeError before the file is opened.
  const gronfel_python::slice_bounds bounds(start, stop);
  return std::make_unique<gronfel_python::recording>(input, bounds, thread_count(threads));
}

// Both paths and the thread count are converted with the GIL held, before convert() releases it.
// C++ leaves the order of these conversions open, so with two bad arguments either one may be
// reported.
void convert_file(const py::object& input_path, const py::object& output_path, int threads) {
  gronfel_python::convert(file_system_path(input_path), file_system_path(output_path),
                          thread_count(threads));
}

// The list is returned only after the table is written; a conversion that fails raises instead,
// and its warnings are lost with it.
std::vector<std::string> convert_file_quietly(const py::object& input_path,
                                              const py::object& output_path, int threads) {
  return gronfel_python::convert_quietly(file_system_path(input_path),
                                         file_system_path(output_path), thread_count(threads));
}

// "<gronfel.Recording 'in.dat': Pressure_Cyl1 in bar, 1000 of 1000 samples, signed 16-bit
// integer (code 4), every 1e-04 s from 0.25 s>", from the summary's own texts.
py::str description(gronfel_python::recording& self) {
  py::dict summary;
  try {
    // summary() takes the reader's lock, so a repr waits while another thread is in write_table().
    // The wait is without the GIL, so other Python threads go on.
    summary = self.summary();
  } catch (const std::exception&) {
    // A time step that is no number: what read() took is still worth showing.
    return py::str("<gronfel.Recording of {} values, type {}>")
        .format(self.size(), self.type_code());
  }
  // The lookups happen outside the try above, so a name that the summary lacks raises KeyError
  // rather than falling back to the short text.
  const auto field = [&summary](const char* name) { return summary[name]; };
  // size() counts the values read and the "samples" field the whole recording, so a read of 10 out
  // of 1000 shows as "10 of 1000 samples".
  return py::str("<gronfel.Recording {!r}: {} in {}, {} of {} samples, {}, every {} from {}{}>")
      .format(field("file"), field("channel"), field("value unit"), self.size(), field("samples"),
              field("element type"), field("time step"), field("time origin"),
              self.whole() ? "" : ", may be cut short");
}

}  // namespace

// The name must match the extension file's name, since Python looks for the init function
// PyInit__gronfel when it imports the module.
PYBIND11_MODULE(_gronfel, module) {
  module.doc() = "Reads keyed block measurement files into numpy arrays.";
  gronfel_python::register_error_translation(module);
  module.attr("__version__") = GRONFEL_VERSION;

  using gronfel_python::recording;
  // No constructor is bound, so Python code gets a Recording from read() alone. values gives the
  // same array at each access and time keeps its array after the first, while segments and
  // elements build a new dict each time. A time step or origin that failed to convert raises here
  // on access, not in read().
  py::class_<recording>(module, "Recording",
                        "One decoded recording, made by gronfel.read(); its values and times are "
                        "the doubles of the table's two columns.")
      .def_property_readonly("values", &recording::values,
                             "Decoded and scaled values, float64, read-only.")
      .def_property_readonly("time", &recording::time,
                             "Time of each value, i * step + origin, float64, read-only.")
      .def_property_readonly(
          "time_step", [](const recording& self) { return self.axis().step; },
          "Time between two values, as the table is written with.")
      .def_property_readonly(
          "time_origin", [](const recording& self) { return self.axis().origin; },
          "Time of the recording's first sample.")
      .def_property_readonly("start", &recording::start,
                             "Index of the first value read among the recording's samples.")
      .def_property_readonly("sample_count", &recording::sample_count,
                             "Number of samples in the whole recording.")
      .def_property_readonly("whole", &recording::whole,
                             "False for a file cut short or without samples, which read() "
                             "warned about.")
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
          [](recording& self, const py::object& path, int threads) {
            // No call_guard releases the GIL for this binding: file_system_path() needs it, and
            // write_table() drops it itself once the arguments are converted.
            self.write_table(file_system_path(path), thread_count(threads));
          },
          py::arg("path"), py::arg("threads") = 1,
          "Writes the whole recording's table exactly as the command line does, on `threads` "
          "threads (0: the library's choice).")
      .def("summary", &recording::summary,
           "What the file holds in words, under the names gronfel-info and the page show: "
           "file, channel, element type, samples, time step, time origin, duration, time unit, "
           "value unit, scaling, warnings (one a line), then each header block's text.")
      .def("__len__", &recording::size)
      .def("__repr__", &description);

  // The None defaults reach the slice rules unchanged and select all samples, as [:] does.
  module.def("read", &read_recording, py::arg("path"), py::arg("start") = py::none(),
             py::arg("stop") = py::none(), py::arg("threads") = 1,
             "Reads a recording and decodes samples start:stop (slice bounds, all by default) on "
             "`threads` threads (0: the library's choice); releases the GIL while it does.");
  // Warnings are issued before the table is written, so a filter that turns one into an error
  // leaves an existing output untouched.
  module.def("convert", &convert_file, py::arg("input"), py::arg("output"), py::arg("threads") = 1,
             "Converts input into the table output, as the command line does, without its "
             "report, on `threads` threads (0: the library's choice).");
  module.def("_convert_quietly", &convert_file_quietly, py::arg("input"), py::arg("output"),
             py::arg("threads") = 1,
             "convert() for a batch, whose conversions may share a process: gives the warnings "
             "as a list of texts instead of issuing them.");
  module.def("_end_with_parent", &gronfel_python::end_with_parent, py::arg("parent"),
             "For a batch's worker process: ends it by SIGTERM when its parent ends, and makes "
             "SIGTERM remove the temporary file of a table in progress first. False when parent "
             "is no longer the parent.");
}
