#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace gronfel_detail {

// The ways of writing rows of the converter's own layout, the time and the value with nine
// decimals right-aligned in 25 bytes each, 51 bytes a row: the fastest this processor has, or
// one of them by name.
enum class nine_row_kernel { fastest, two_rows_avx2, one_row_sse2, none };

// Whether this build and this processor have the kernel; fastest and none they always have.
bool has_nine_row_kernel(nine_row_kernel kernel);
// The kernel by its name: fastest becomes the fastest that this processor has.
nine_row_kernel named_nine_row_kernel(nine_row_kernel kernel);

// Writes rows `done` to `end` - 1 from `at` on, the time (first + row) * step + origin and
// values[row] of each, while both numbers of a row are ones the kernel takes; first + end stays
// below 2^53. Stops at the first row either number of which needs the general formatter, sets
// done to that row and returns the end of the rows written. The kernel none takes no row.
char* write_nine_decimal_rows(nine_row_kernel kernel, std::span<const double> values,
                              std::uint64_t first, double step, double origin, std::size_t& done,
                              std::size_t end, char* at);

}  // namespace gronfel_detail
