// The readable summary of a recording, under the one set of names every front end shows.
#include <locale>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gronfel/gronfel.hpp"
#include "input/markers.hpp"
#include "input/number_text.hpp"
#include "input/one_line_name.hpp"
#include "samples/sample_types.hpp"
#include "summary/block_text.hpp"

namespace {

using namespace gronfel_detail;

// A product of two doubles, to 15 digits: 0.12 s, not the 0.12000000000000001 the bits hold.
std::string rounded(double value) {
  std::ostringstream text;
  // The classic locale keeps the decimal point a '.' and the digits ungrouped, whatever global
  // locale the host program has set.
  text.imbue(std::locale::classic());
  text.precision(15);
  text << value;
  return text.str();
}

std::string with_unit(std::string text, std::string_view unit) {
  // Without a unit the text stays as it is, with no trailing blank.
  if (!unit.empty()) text.append(" ").append(unit);
  return text;
}

std::string with_unit(double value, std::string_view unit) {
  return with_unit(shortest(value), unit);
}

// An unknown code still shows its number: 9 gives "unknown type (code 9)".
std::string type_text(std::int32_t code) {
  const sample_type* type = sample_type_of(code);
  return std::string(type != nullptr ? type->name : "unknown type") + " (code " +
         std::to_string(code) + ")";
}

// read_channel accepted the scaling, so its elements hold numbers.
std::string scaling_text(const gronfel& reader) {
  const double factor = reader.scaling_factor();
  const double offset = reader.scaling_offset();
  // Compared exactly on purpose: a factor that is merely close to 1 still changes the values and
  // must be shown.
  if (factor == 1.0 && offset == 0.0) return "none: values as stored";
  return "value = stored * " + shortest(factor) + " + " + shortest(offset);
}

std::string warnings_text(const gronfel& reader) {
  std::string text;
  for (const std::string& warning : reader.warnings()) {
    // The line break goes between warnings, so a single one has none and no warnings give an empty
    // text.
    if (!text.empty()) text += '\n';
    text += warning;
  }
  return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> gronfel::summary() const {
  const double step = time_step();
  const double origin = time_origin();
  const std::uint64_t count = sample_count();
  // These fields are present for every recording, even when their text is empty. The duration
  // counts a whole step for each sample: 3 samples with a step of 0.1 give 0.3, although the last
  // one lies only 0.2 after the origin.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"file", one_line_name(input_name())},
      {"channel", std::string(channel_name())},
      {"element type", type_text(type_code())},
      {"samples", std::to_string(count)},
      {"time step", with_unit(step, time_unit())},
      {"time origin", with_unit(origin, time_unit())},
      {"duration", with_unit(rounded(static_cast<double>(count) * step), time_unit())},
      {"time unit", std::string(time_unit())},
      {"value unit", std::string(value_unit())},
      {"scaling", scaling_text(*this)},
      {"warnings", warnings_text(*this)},
  };
  for (const marker& block : markers) {
    // The data block is left out because its bytes are samples, not text; an empty block gets no
    // field at all.
    if (block.name == markers[data_slot].name || segment_size(block.name) == 0) continue;
    fields.emplace_back("block " + std::string(block.key), block_text(segment(block.name)));
  }
  return fields;
}
