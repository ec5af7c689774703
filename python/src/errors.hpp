#pragma once

#include <pybind11/pybind11.h>

namespace gronfel_python {

// Makes every failure of the reader reach Python as gronfel.Error, a failure of the system as
// gronfel.SystemFailure (an Error and an OSError), with the diagnostic as its text.
void register_error_translation(pybind11::module_& module);

}  // namespace gronfel_python
