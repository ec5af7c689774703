// Times a whole run as the program makes it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "bench_inputs.hpp"
#include "gronfel/gronfel.hpp"
#include "program/report.hpp"

namespace {

// Every stage and the report, as the program makes them, the table going to /dev/null; items are
// samples.
void bm_whole_run(benchmark::State& state) {
  const std::string& path =
      bench_inputs::generated_file(bench_inputs::i16_code, bench_inputs::large_samples);
  bench_inputs::null_buffer sink;
  std::ostream out(&sink);
  for (auto _ : state) {
    {
      const gronfel reader = gronfel::open(path);
      print_marker_listing(reader, out);
      out << reader.type_code() << '\n';
      print_value_count(reader, out);
      reader.write_table("/dev/null");
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(bench_inputs::large_samples));
  state.SetBytesProcessed(state.iterations() * bench_inputs::file_size(path));
}

BENCHMARK(bm_whole_run)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
