// The page's way into the library: a Worker opens the chosen file through a read-at function
// that slices it, and asks for the summary, the console report, values for the plot and the
// table's rows. Every byte of the recording is read by the library; the page only shows.
#include <emscripten.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gronfel/gronfel.hpp"
#include "input/one_line_name.hpp"
#include "program/report.hpp"
#include "program/summary_text.hpp"
#include "system/memory_limit.hpp"

// The Worker (worker.js) gives the file's bytes [offset, offset + size), copied to the heap at
// out (0), or nothing when the browser cannot read them (-1).
EM_JS(int, page_read_file, (double offset, unsigned char* out, double size), {
  const bytes = Module.read_file(offset, size);
  if (!bytes) return -1;
  HEAPU8.set(bytes, out);
  return 0;
});
// Takes the table's next bytes; -1 when they cannot be stored.
EM_JS(int, page_take_rows, (const char* text, double size),
      { return Module.take_rows(HEAPU8.subarray(text, text + size)) ? 0 : -1; });
// How far the long work has come, in units of its own.
EM_JS(void, page_progress, (double done, double total), { Module.progress(done, total); });

namespace {

// The most of the input the heap holds at once: header blocks are held whole, so a larger one
// (a damaged file) ends in the library's out-of-memory diagnostic against this limit.
constexpr std::uint64_t input_limit = std::uint64_t{64} << 20;
// Values read at once for the plot: 8 MiB of doubles and at most as much of the input.
constexpr std::size_t plot_chunk = std::size_t{1} << 20;
// The plot's finest level has at most this many columns of minimum and maximum.
constexpr std::uint64_t most_columns = std::uint64_t{1} << 18;

struct page_state {
  std::optional<gronfel> reader;
  std::string name;
  std::string report;
  std::string summary_json;
  std::string error_line;
  std::string text;
  std::vector<double> columns;
  std::vector<double> values;
  std::uint64_t samples_per_column = 1;
};

page_state& page() {
  static page_state state;
  return state;
}

// The program's run up to its table, with the report it prints for `gronfel NAME NAME.txt`.
void open_as_the_program(page_state& state, double size) {
  std::ostringstream report;
  report << "number of CLI-arguments: 3\n    0:   gronfel\n    1:   " << state.name
         << "\n    2:   " << state.name << ".txt\n";
  state.reader.emplace(
      state.name, static_cast<std::uint64_t>(size),
      [](std::uint64_t offset, std::span<unsigned char> out) {
        if (page_read_file(static_cast<double>(offset), out.data(),
                           static_cast<double>(out.size())) != 0) {
          throw gronfel_error(gronfel_detail::one_line_name(page().name) +
                              ": cannot read: the browser could not read the file");
        }
        return out.size();
      });
  gronfel& reader = *state.reader;
  reader.find_markers();
  reader.split_segments();
  print_marker_listing(reader, report);
  report << reader.read_element_type() << '\n';
  reader.read_channel();
  print_value_count(reader, report);
  // What the program converts before it writes the first row.
  static_cast<void>(reader.time_step());
  static_cast<void>(reader.time_origin());
  state.report = report.str();
  state.summary_json = summary_json(reader.summary());
}

template <typename work_function>
int guarded(work_function work) {
  page_state& state = page();
  try {
    work(state);
    return 0;
  } catch (const std::bad_alloc&) {
    state.error_line = "gronfel: " + gronfel_detail::one_line_name(state.name) + ": out of memory";
  } catch (const std::exception& error) {
    state.error_line = std::string("gronfel: ") + error.what();
  }
  return 1;
}

void add_columns(page_state& state, std::span<const double> values, std::uint64_t first) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double value = values[i];
    const std::size_t column = static_cast<std::size_t>((first + i) / state.samples_per_column);
    double& low = state.columns[2 * column];
    double& high = state.columns[2 * column + 1];
    if (std::isnan(value)) continue;
    low = std::min(low, value);
    high = std::max(high, value);
  }
}

}  // namespace

extern "C" {

// Opens the file of `size` bytes named `name`; 0, or 1 with the diagnostic in page_error().
EMSCRIPTEN_KEEPALIVE int page_open(const char* name, double size) {
  page_state& state = page();
  state = page_state{};
  state.name = name;
  gronfel_detail::checked_memory_sources().physical = input_limit;
  return guarded([size](page_state& opened) { open_as_the_program(opened, size); });
}

EMSCRIPTEN_KEEPALIVE const char* page_error() { return page().error_line.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* page_summary() { return page().summary_json.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* page_report() { return page().report.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* page_text() { return page().text.c_str(); }

// Reads every value once into the finest level of the plot: per column of
// page_samples_per_column() samples its minimum and maximum (minimum above maximum where
// every one was NaN).
EMSCRIPTEN_KEEPALIVE int page_read_columns() {
  return guarded([](page_state& state) {
    const gronfel& reader = *state.reader;
    const std::uint64_t count = reader.sample_count();
    state.samples_per_column = 1;
    while (count / state.samples_per_column > most_columns) state.samples_per_column *= 2;
    const std::uint64_t columns = (count + state.samples_per_column - 1) / state.samples_per_column;
    state.columns.assign(static_cast<std::size_t>(2 * columns), 0);
    for (std::uint64_t c = 0; c < columns; ++c) {
      state.columns[2 * c] = std::numeric_limits<double>::infinity();
      state.columns[2 * c + 1] = -std::numeric_limits<double>::infinity();
    }
    std::vector<double> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(count, plot_chunk)));
    for (std::uint64_t first = 0; first < count; first += chunk.size()) {
      const std::span<double> part(chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                                     count - first, chunk.size())));
      reader.read_values(first, part);
      add_columns(state, part, first);
      page_progress(static_cast<double>(first + part.size()), static_cast<double>(count));
    }
  });
}

EMSCRIPTEN_KEEPALIVE double* page_columns() { return page().columns.data(); }
EMSCRIPTEN_KEEPALIVE double page_column_count() {
  return static_cast<double>(page().columns.size() / 2);
}
EMSCRIPTEN_KEEPALIVE double page_samples_per_column() {
  return static_cast<double>(page().samples_per_column);
}

// Values first .. first + count - 1, for a plot zoomed in below one column per pixel.
EMSCRIPTEN_KEEPALIVE double* page_values(double first, double count) {
  page_state& state = page();
  const int failed = guarded([first, count](page_state& opened) {
    opened.values.resize(static_cast<std::size_t>(count));
    opened.reader->read_values(static_cast<std::uint64_t>(first), opened.values);
  });
  return failed != 0 ? nullptr : state.values.data();
}

// Rows first .. first + count - 1 of the table as text, in page_text().
EMSCRIPTEN_KEEPALIVE int page_rows(double first, double count) {
  return guarded([first, count](page_state& state) {
    state.text.clear();
    state.reader->write_rows(static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(count),
                             [&state](std::string_view rows) { state.text += rows; });
  });
}

// The whole table, handed to the Worker's take_rows a piece at a time.
EMSCRIPTEN_KEEPALIVE int page_save() {
  return guarded([](page_state& state) {
    const gronfel& reader = *state.reader;
    const auto take = [](std::string_view text) {
      if (page_take_rows(text.data(), static_cast<double>(text.size())) != 0) {
        throw gronfel_error("The table could not be saved: the browser's storage is full");
      }
    };
    take(reader.header_lines());
    const std::uint64_t count = reader.sample_count();
    // Pieces of rows at a time, so that progress shows between them.
    constexpr std::uint64_t rows_per_step = std::uint64_t{1} << 20;
    for (std::uint64_t first = 0; first < count; first += rows_per_step) {
      const std::uint64_t rows = std::min(rows_per_step, count - first);
      reader.write_rows(first, rows, take);
      page_progress(static_cast<double>(first + rows), static_cast<double>(count));
    }
  });
}

}  // extern "C"
