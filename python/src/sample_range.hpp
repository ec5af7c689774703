#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace gronfel_python {

// The samples first .. first + count - 1 of a recording.
struct sample_range {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

// Python slice bounds (None, or an integer; negative counts from the end), taken before the
// number of samples is known. Called with the GIL held; throws TypeError as a slice would.
class slice_bounds {
 public:
  slice_bounds(const pybind11::object& start, const pybind11::object& stop);

  // The range they select of `samples` samples, clamped as a slice is: never past either end,
  // empty when stop comes before start.
  sample_range of(std::uint64_t samples) const;

 private:
  Py_ssize_t start = 0;
  Py_ssize_t stop = 0;
};

}  // namespace gronfel_python
