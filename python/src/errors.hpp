#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gronfel/gronfel.hpp"
#include "gronfel/gronfel_error.hpp"

namespace gronfel_python {

// Makes every failure of the reader reach Python as gronfel.Error, a failure of the system as
// gronfel.SystemFailure (an Error and an OSError, of the OSError subclass its errno has), and
// running out of memory as gronfel.OutOfMemory (an Error and a MemoryError).
// Also makes gronfel.IncompleteWarning and gronfel.ChannelsWarning names of the module.
void register_error_translation(pybind11::module_& module);

// The warnings of a run: that the file may be cut short (empty when it is whole), and the others
// in the order the program prints them.
struct run_warnings {
  std::string incomplete;
  std::vector<std::string> channels;
};
run_warnings warnings_of(const gronfel& reader);

// Issues the warnings through Python's warnings, gronfel.IncompleteWarning first, then
// gronfel.ChannelsWarning, pointing at the caller's line; throws error_already_set where a
// filter makes one an error. Called with the GIL held.
void warn(const run_warnings& warnings);

// Text of the file as str; bytes that are not UTF-8 come out as surrogate escapes.
inline pybind11::str decoded(const std::string& text) {
  PyObject* const result =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (result == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(result);
}

// A file name as os.fsdecode() gives it.
inline pybind11::str file_name_text(const std::string& name) {
  PyObject* const result =
      PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (result == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(result);
}

// The failure raised for path when memory runs out, with ENOMEM so that it becomes OutOfMemory.
inline gronfel_error out_of_memory(const std::string& path) {
  return gronfel_error(path + ": out of memory", path, ENOMEM);
}

// Runs action; running out of memory in it (an allocation, numpy's MemoryError, the reader's
// memory check) fails naming the file, as the program's diagnostic does.
template <typename action_type>
decltype(auto) naming_file_when_out_of_memory(const std::string& path, action_type&& action) {
  try {
    return action();
  } catch (const std::bad_alloc&) {
    throw out_of_memory(path);
  } catch (const gronfel_error& error) {
    const std::string_view text = error.what();
    const std::string prefix = path + ": out of memory";
    if (error.error_number() == 0 && text.substr(0, prefix.size()) == prefix) {
      throw gronfel_error(error.what(), path, ENOMEM);
    }
    throw;
  } catch (pybind11::error_already_set& error) {
    // Only code that holds the GIL raises Python's exceptions.
    if (error.matches(PyExc_MemoryError)) throw out_of_memory(path);
    throw;
  } catch (const std::runtime_error&) {
    // pybind11 reports an object it could not make so, with Python's MemoryError still set.
    if (PyGILState_Check() != 0 && PyErr_ExceptionMatches(PyExc_MemoryError) != 0) {
      PyErr_Clear();
      throw out_of_memory(path);
    }
    throw;
  }
}

}  // namespace gronfel_python
