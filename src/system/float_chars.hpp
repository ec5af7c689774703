#pragma once

namespace gronfel_detail {

// std::to_chars of a double in fixed notation with `precision` decimals, as printf's %.*f writes
// it; returns the end of the text, which must fit between first and last.
char* fixed_chars(char* first, char* last, double value, int precision);
// std::to_chars of a double in its shortest form that reads back as the same double (fixed or
// scientific, whichever is shorter, fixed on a tie).
char* shortest_chars(char* first, char* last, double value);

}  // namespace gronfel_detail
