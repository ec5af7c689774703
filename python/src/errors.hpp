#pragma once

#include <pybind11/pybind11.h>

#include <new>
#include <string>

#include "gronfel_error.hpp"

namespace gronfel_python {

// Makes every failure of the reader reach Python as gronfel.Error, a failure of the system as
// gronfel.SystemFailure (an Error and an OSError), with the diagnostic as its text.
void register_error_translation(pybind11::module_& module);

// Text of the file as str; bytes that are not UTF-8 come out as surrogate escapes.
inline pybind11::str decoded(const std::string& text) {
  PyObject* const result =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (result == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(result);
}

// Runs action; running out of memory in it fails naming the file, as the program's diagnostic
// does.
template <typename action_type>
decltype(auto) naming_file_when_out_of_memory(const std::string& path, action_type&& action) {
  try {
    return action();
  } catch (const std::bad_alloc&) {
    throw gronfel_error(path + ": out of memory");
  }
}

}  // namespace gronfel_python
