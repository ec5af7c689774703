#pragma once

namespace gronfel_detail {

// The threads a table is written or a range of values read on, for `requested` threads: that
// many (at most 64, more would only hold buffers), or for 0 the library's choice, the
// processors this process may use that no other running task is using, at most 4.
unsigned working_threads(unsigned requested);

// The most threads working_threads may give for `requested`, whatever the load: for the memory
// checks made before the work starts.
unsigned most_working_threads(unsigned requested);

}  // namespace gronfel_detail
