/*
 * Resolves Python slice bounds in two steps: the constructor parses them while Python errors can
 * still be raised, and of() fits them to a sample count.
 */
#include "sample_range.hpp"

#include <algorithm>
#include <limits>

namespace py = pybind11;

namespace gronfel_python {

slice_bounds::slice_bounds(const py::object& start_bound, const py::object& stop_bound) {
  // Python's own slice rules: __index__, None, and bounds beyond Py_ssize_t clamped.
  const auto slice =
      py::reinterpret_steal<py::object>(PySlice_New(start_bound.ptr(), stop_bound.ptr(), Py_None));
  if (!slice) throw py::error_already_set();
  Py_ssize_t step = 1;
  if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
}

sample_range slice_bounds::of(std::uint64_t samples) const {
  Py_ssize_t first = start;
  Py_ssize_t last = stop;
  const auto length = static_cast<Py_ssize_t>(
      std::min<std::uint64_t>(samples, std::numeric_limits<Py_ssize_t>::max()));
  // Negative bounds count from the end: -10 and None on 1000 samples give 990 and 1000.
  PySlice_AdjustIndices(length, &first, &last, 1);
  // Bounds 8 and 3 give count 0; the difference -5 would become a huge unsigned count.
  if (last < first) last = first;
  return {static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(last - first)};
}

}  // namespace gronfel_python
