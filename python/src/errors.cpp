#include "errors.hpp"

#include <exception>
#include <new>
#include <string>

namespace py = pybind11;

namespace gronfel_python {
namespace {

// Kept for the life of the process: the translator may run while the interpreter shuts down.
PyObject* error_class = nullptr;
PyObject* system_failure_class = nullptr;

void raise(const gronfel_error& error) {
  const py::str text = decoded(error.what());
  if (error.error_number() == 0) {
    PyErr_SetObject(error_class, text.ptr());
    return;
  }
  const std::string& name = error.file_name();
  PyObject* const decoded_name =
      PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (decoded_name == nullptr) throw py::error_already_set();
  const auto file_name = py::reinterpret_steal<py::object>(decoded_name);
  const py::object instance =
      py::handle(system_failure_class)(text, error.error_number(), file_name);
  PyErr_SetObject(system_failure_class, instance.ptr());
}

void translate(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const gronfel_error& error) {
    raise(error);
  } catch (const std::bad_alloc&) {
    // Only where no file is known: read, convert and write_table name theirs.
    PyErr_SetString(error_class, "out of memory");
  }
}

}  // namespace

void register_error_translation(py::module_& module) {
  const py::module_ errors = py::module_::import("gronfel._errors");
  error_class = py::object(errors.attr("Error")).release().ptr();
  system_failure_class = py::object(errors.attr("SystemFailure")).release().ptr();
  module.attr("Error") = py::handle(error_class);
  module.attr("SystemFailure") = py::handle(system_failure_class);
  // Local: other modules' exceptions are not the reader's failures.
  py::register_local_exception_translator(translate);
}

}  // namespace gronfel_python
