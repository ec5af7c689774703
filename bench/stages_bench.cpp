// Times each stage of the reader on generated inputs, through the public class only and with the
// standard allocator, as a library caller runs them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "bench_inputs.hpp"
#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "program/report.hpp"

namespace {

using bench_inputs::file_size;
using bench_inputs::generated_file;
using bench_inputs::i16_code;
using bench_inputs::large_samples;
using bench_inputs::null_buffer;
using bench_inputs::scratch;

constexpr std::uint64_t decode_samples = std::uint64_t{1} << 20;

// Without a vendor block the marker scan cannot stop early and walks every sample byte.
const std::string& file_without_vendor_block() {
  static const std::string path = [] {
    fixture::description desc = fixture::typical(i16_code);
    fixture::remove_block(desc, "|NO");
    desc.samples = fixture::generate_samples(i16_code, large_samples, fixture::signal::damped);
    const std::string file = scratch().file("no_vendor_block.dat");
    fixture::write_file(file, fixture::build(desc));
    return file;
  }();
  return path;
}

// Runs the stages before the timed one with the clock stopped, the timed one with it running.
template <typename stages_before, typename timed_stage>
void time_one_stage(benchmark::State& state, const std::string& path, stages_before before,
                    timed_stage timed) {
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<gronfel> reader;
    reader.emplace(path);
    before(*reader);
    state.ResumeTiming();
    timed(*reader);
    state.PauseTiming();
    reader.reset();
    state.ResumeTiming();
  }
}

void find_and_split(gronfel& reader) {
  reader.find_markers();
  reader.split_segments();
}

void bm_load(benchmark::State& state) {
  const std::string& path = generated_file(i16_code, large_samples);
  for (auto _ : state) {
    gronfel reader(path);
    benchmark::DoNotOptimize(&reader);
  }
  state.SetBytesProcessed(state.iterations() * file_size(path));
}

// Argument 0: every key in the header (the scan stops there); 1: one key absent (full scan).
void bm_find_markers(benchmark::State& state) {
  const bool full_scan = state.range(0) != 0;
  const std::string& path =
      full_scan ? file_without_vendor_block() : generated_file(i16_code, large_samples);
  state.SetLabel(full_scan ? "one key absent" : "typical");
  time_one_stage(
      state, path, [](gronfel&) {}, [](gronfel& reader) { reader.find_markers(); });
  state.SetBytesProcessed(state.iterations() * file_size(path));
}

void bm_split_segments(benchmark::State& state) {
  const std::string& path = generated_file(i16_code, large_samples);
  time_one_stage(
      state, path, [](gronfel& reader) { reader.find_markers(); },
      [](gronfel& reader) { reader.split_segments(); });
  state.SetBytesProcessed(state.iterations() * file_size(path));
}

void bm_marker_listing(benchmark::State& state) {
  const std::string& path = generated_file(i16_code, large_samples);
  null_buffer sink;
  std::ostream out(&sink);
  time_one_stage(state, path, find_and_split,
                 [&out](gronfel& reader) { print_marker_listing(reader, out); });
  state.SetBytesProcessed(state.iterations() * file_size(path));
}

// Argument: the element type code (3..8); items are samples.
void bm_convert_data(benchmark::State& state) {
  const auto code = static_cast<int>(state.range(0));
  const std::string& path = generated_file(code, decode_samples);
  state.SetLabel(std::string(fixture::type_of_code(code).name));
  null_buffer sink;
  std::ostream null_stream(&sink);
  time_one_stage(state, path, find_and_split,
                 [&null_stream](gronfel& reader) { reader.convert_data(null_stream); });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(decode_samples));
}

// Argument: the field width (25 as the program runs it, 0 for the delimited layout); items are
// rows.
void bm_write_data(benchmark::State& state) {
  const auto width = static_cast<std::int32_t>(state.range(0));
  null_buffer sink;
  std::ostream null_stream(&sink);
  gronfel reader(generated_file(i16_code, decode_samples));
  find_and_split(reader);
  reader.convert_data(null_stream);
  const std::string sized = scratch().file("table_" + std::to_string(width) + ".txt");
  reader.write_data(sized, 9, width);
  const std::int64_t table_bytes = file_size(sized);
  std::filesystem::remove(sized);
  for (auto _ : state) reader.write_data("/dev/null", 9, width);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(decode_samples));
  state.SetBytesProcessed(state.iterations() * table_bytes);
}

BENCHMARK(bm_load)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_find_markers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_split_segments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_marker_listing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_convert_data)->DenseRange(3, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_write_data)->Arg(25)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
