// Times a whole run as the program makes it, the program's allocation policy linked in as it
// ships.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "bench_inputs.hpp"
#include "gronfel.hpp"
#include "large_blocks.hpp"
#include "report.hpp"

namespace {

// Every stage as the program runs them, the table going to /dev/null; items are samples.
void bm_whole_run(benchmark::State& state) {
  const std::string& path =
      bench_inputs::generated_file(bench_inputs::i16_code, bench_inputs::large_samples);
  bench_inputs::null_buffer sink;
  std::ostream out(&sink);
  for (auto _ : state) {
    {
      gronfel reader(path);
      reader.find_markers();
      reader.split_segments();
      print_marker_listing(reader, out);
      reader.convert_data(out);
      print_value_count(reader, out);
      reader.write_data("/dev/null", 9, 25);
    }
    // A run's process ends with it, so the next run must not start on the block this one kept.
    state.PauseTiming();
    release_kept_block();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(bench_inputs::large_samples));
  state.SetBytesProcessed(state.iterations() * bench_inputs::file_size(path));
}

BENCHMARK(bm_whole_run)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
