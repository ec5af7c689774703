#pragma once

#include <string>
#include <vector>

#include "table/table_writer.hpp"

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

// The header texts of the table: element 6 of the "ename marker" list, element 5 of the
// "sampl marker" list and element 7 of the "punit marker" list, empty where missing. The views
// point into the lists given.
table_header read_table_header(const std::vector<std::string>& ename,
                               const std::vector<std::string>& sampl,
                               const std::vector<std::string>& punit);

}  // namespace gronfel_detail
