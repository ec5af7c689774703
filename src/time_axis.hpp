#pragma once

#include <string>
#include <vector>

namespace gronfel_detail {

// Row i of the table is at time i * step + origin.
struct time_axis {
  double step;
  double origin;
};

// Converts the time step (element 2 of the "sampl marker" list) and the time origin (element 11
// of the "minma marker" list) as the table writer does; throws gronfel_error naming the input and
// "stod".
time_axis read_time_axis(const std::string& input_path, const std::vector<std::string>& sampl,
                         const std::vector<std::string>& minma);

}  // namespace gronfel_detail
