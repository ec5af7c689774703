/*
 * Picks the time scale and header texts out of the marker lists by element index, converting the
 * numbers and passing the texts on as views.
 */
#include "table/time_axis.hpp"

#include "input/markers.hpp"
#include "input/number_text.hpp"

namespace gronfel_detail {
namespace {

std::string_view element_or_empty(const std::vector<std::string>& elements, std::size_t index) {
  // Both branches are views because a bare "" beside a std::string would make a temporary string
  // and leave the result dangling.
  return index < elements.size() ? std::string_view(elements[index]) : std::string_view("");
}

}  // namespace

time_axis read_time_axis(const std::string& input_path, const std::vector<std::string>& sampl,
                         const std::vector<std::string>& minma) {
  // Braced initialisers run in order, so if both texts are bad, the step's failure is thrown.
  return {
      to_double(input_path, element_or_empty(sampl, time_step_element.index), time_step_element),
      to_double(input_path, element_or_empty(minma, time_origin_element.index),
                time_origin_element)};
}

table_header read_table_header(const std::vector<std::string>& ename,
                               const std::vector<std::string>& sampl,
                               const std::vector<std::string>& punit) {
  // The lists must outlive the header, unchanged.
  return {element_or_empty(ename, channel_name_element.index),
          element_or_empty(sampl, time_unit_element.index),
          element_or_empty(punit, value_unit_element.index)};
}

}  // namespace gronfel_detail
