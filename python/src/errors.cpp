#include "errors.hpp"

#include <exception>
#include <new>
#include <string>
#include <utility>

namespace py = pybind11;

namespace gronfel_python {
namespace {

// Kept for the life of the process: the translator may run while the interpreter shuts down.
PyObject* error_class = nullptr;
PyObject* out_of_memory_class = nullptr;
PyObject* system_failure_maker = nullptr;
PyObject* incomplete_class = nullptr;
PyObject* channels_class = nullptr;

void raise(const gronfel_error& error) {
  const py::str text = decoded(error.what());
  if (error.error_number() == 0) {
    PyErr_SetObject(error_class, text.ptr());
    return;
  }
  const py::object instance = py::handle(system_failure_maker)(text, error.error_number(),
                                                               file_name_text(error.file_name()));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
}

void translate(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const gronfel_error& error) {
    raise(error);
  } catch (const std::bad_alloc&) {
    // Only where no file is known: every call on a file names it.
    PyErr_SetString(out_of_memory_class, "out of memory");
  }
}

}  // namespace

void register_error_translation(py::module_& module) {
  const py::module_ errors = py::module_::import("gronfel._errors");
  error_class = py::object(errors.attr("Error")).release().ptr();
  out_of_memory_class = py::object(errors.attr("OutOfMemory")).release().ptr();
  system_failure_maker = py::object(errors.attr("system_failure")).release().ptr();
  incomplete_class = py::object(errors.attr("IncompleteWarning")).release().ptr();
  channels_class = py::object(errors.attr("ChannelsWarning")).release().ptr();
  for (const char* name :
       {"Error", "SystemFailure", "OutOfMemory", "IncompleteWarning", "ChannelsWarning"}) {
    module.attr(name) = errors.attr(name);
  }
  // Local: other modules' exceptions are not the reader's failures.
  py::register_local_exception_translator(translate);
}

run_warnings warnings_of(const gronfel& reader) {
  run_warnings found{reader.incompleteness().value_or(std::string()), {}};
  for (std::string& text : reader.warnings()) {
    if (text != found.incomplete) found.channels.push_back(std::move(text));
  }
  return found;
}

void warn(const run_warnings& warnings) {
  const py::object warn_function = py::module_::import("warnings").attr("warn");
  // A str, so that a file name that is not UTF-8 keeps its bytes as surrogate escapes.
  if (!warnings.incomplete.empty()) {
    warn_function(decoded(warnings.incomplete), py::handle(incomplete_class), 1);
  }
  for (const std::string& text : warnings.channels) {
    warn_function(decoded(text), py::handle(channels_class), 1);
  }
}

}  // namespace gronfel_python
