// Times the reader's parts on generated inputs with the standard allocator: opening, open() as a
// library caller runs it, the key scan and the element cut by themselves, and the calls after.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "bench_inputs.hpp"
#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "input/element_split.hpp"
#include "input/input_source.hpp"
#include "input/marker_scan.hpp"
#include "program/report.hpp"

namespace {

using bench_inputs::file_size;
using bench_inputs::generated_file;
using bench_inputs::i16_code;
using bench_inputs::large_samples;
using bench_inputs::null_buffer;
using bench_inputs::scratch;

// An eighth of `large_samples`. The item rates below multiply by it, so the files they use must
// hold this many samples.
constexpr std::uint64_t decode_samples = std::uint64_t{1} << 20;

// Without a vendor block the marker scan cannot stop early and walks every sample byte.
const std::string& file_without_vendor_block() {
  // The static runs the lambda on the first call alone, so the file is built once and later calls
  // return the same path.
  static const std::string path = [] {
    fixture::description desc = fixture::typical(i16_code);
    fixture::remove_block(desc, "|NO");
    // As many samples as the typical file gets, so the two cases of `bm_find_blocks` do not differ
    // in sample count.
    desc.samples = fixture::generate_samples(i16_code, large_samples, fixture::signal::damped);
    const std::string file = scratch().file("no_vendor_block.dat");
    fixture::write_file(file, fixture::build(desc));
    return file;
  }();
  return path;
}

// Opens a reader with the clock stopped and times `timed` on it.
template <typename timed_call>
void time_on_opened(benchmark::State& state, const std::string& path, timed_call timed) {
  for (auto _ : state) {
    state.PauseTiming();
    // The optional lets the reader be destroyed while the clock is stopped; a plain local would
    // die at the end of the pass, inside the timing. A fresh reader for each pass also keeps one
    // `timed` call from seeing what the last one changed.
    std::optional<gronfel> reader;
    reader.emplace(gronfel::open(path));
    state.ResumeTiming();
    timed(*reader);
    state.PauseTiming();
    reader.reset();
    // The clock must be running when the loop asks for its next pass, because the library stops it
    // itself after the last one.
    state.ResumeTiming();
  }
}

// Times the plain constructor. The reader dies at the end of each pass, so its destruction is part
// of the figure.
void bm_load(benchmark::State& state) {
  const std::string& path = generated_file(i16_code, large_samples);
  for (auto _ : state) {
    gronfel reader(path);
    benchmark::DoNotOptimize(&reader);
  }
  state.SetBytesProcessed(state.iterations() * file_size(path));
}

// The same file and loop as `bm_load`, so the gap between the two figures is what `open` costs
// over the constructor.
void bm_open(benchmark::State& state) {
  const std::string& path = generated_file(i16_code, large_samples);
  for (auto _ : state) {
    const gronfel reader = gronfel::open(path);
    benchmark::DoNotOptimize(&reader);
  }
  state.SetBytesProcessed(state.iterations() * file_size(path));
}

// Argument 0: every key in the header (the scan stops there); 1: one key absent (full scan).
void bm_find_blocks(benchmark::State& state) {
  const bool full_scan = state.range(0) != 0;
  const std::string& path =
      full_scan ? file_without_vendor_block() : generated_file(i16_code, large_samples);
  state.SetLabel(full_scan ? "one key absent" : "typical");
  // Built ahead of the loop, so the figure covers the scan and not the opening of the file.
  const gronfel_detail::input_source input(path);
  for (auto _ : state) {
    const gronfel_detail::scanned_blocks found = gronfel_detail::find_blocks(input);
    benchmark::DoNotOptimize(&found);
  }
  // The whole file counts in both cases, so with argument 0 this is not the speed at which bytes
  // are scanned.
  state.SetBytesProcessed(state.iterations() * file_size(path));
}

// Every header block of the typical file cut into its elements.
void bm_split_blocks(benchmark::State& state) {
  const std::string& path = generated_file(i16_code, large_samples);
  // `bytes` and the blocks cut from it are views into this string, so it has to live until the
  // loop ends.
  const std::string file = fixture::read_file(path);
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(file.data()),
                                             file.size());
  const gronfel_detail::input_source input(path, bytes);
  const gronfel_detail::scanned_blocks found = gronfel_detail::find_blocks(input);
  std::vector<std::span<const unsigned char>> blocks;
  for (std::size_t slot = 0; slot < found.blocks.size(); ++slot) {
    // Leaves out the data slot, and tests that a block was found before its offset and size are
    // read.
    if (slot != gronfel_detail::data_slot && found.blocks[slot]) {
      blocks.push_back(bytes.subspan(found.blocks[slot]->offset, found.blocks[slot]->size));
    }
  }
  for (auto _ : state) {
    for (const std::span<const unsigned char> block : blocks) {
      // Counting the elements is a separate call and is timed along with the cut, as is the vector
      // made for each block.
      const std::vector<std::string_view> elements =
          gronfel_detail::split_block(block, gronfel_detail::element_count(block));
      benchmark::DoNotOptimize(elements.data());
    }
  }
}

void bm_marker_listing(benchmark::State& state) {
  const std::string& path = generated_file(i16_code, large_samples);
  // The sink reports each write as done and keeps nothing, so the time covers producing the text
  // but no output file.
  null_buffer sink;
  std::ostream out(&sink);
  time_on_opened(state, path, [&out](gronfel& reader) { print_marker_listing(reader, out); });
  state.SetBytesProcessed(state.iterations() * file_size(path));
}

// Argument: the element type code (3..8); items are samples.
void bm_convert_data(benchmark::State& state) {
  const auto code = static_cast<int>(state.range(0));
  // Each type gets the same number of samples, so items a second compare across codes even where
  // the sample sizes differ.
  const std::string& path = generated_file(code, decode_samples);
  state.SetLabel(std::string(fixture::type_of_code(code).name));
  null_buffer sink;
  std::ostream null_stream(&sink);
  time_on_opened(state, path,
                 [&null_stream](gronfel& reader) { reader.convert_data(null_stream); });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(decode_samples));
}

// Argument: the field width (25 as the program runs it, 0 for the delimited layout); items are
// rows.
void bm_write_data(benchmark::State& state) {
  const auto width = static_cast<std::int32_t>(state.range(0));
  null_buffer sink;
  std::ostream null_stream(&sink);
  gronfel reader = gronfel::open(generated_file(i16_code, decode_samples));
  // Decoded once ahead of the loop, which then times the table writing alone.
  reader.convert_data(null_stream);
  const std::string sized = scratch().file("table_" + std::to_string(width) + ".txt");
  // /dev/null keeps no size to ask for, so one untimed table goes to a real file first. The timed
  // calls write the same values with the same precision and width, so its size holds for each of
  // them.
  reader.write_data(sized, 9, width);
  const std::int64_t table_bytes = file_size(sized);
  std::filesystem::remove(sized);
  for (auto _ : state) reader.write_data("/dev/null", 9, width);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(decode_samples));
  state.SetBytesProcessed(state.iterations() * table_bytes);
}

// Real time counts waits for the kernel and work done on other threads, which the main thread's
// processor time would miss.
BENCHMARK(bm_load)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_open)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_find_blocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_split_blocks)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(bm_marker_listing)->Unit(benchmark::kMillisecond)->UseRealTime();
// DenseRange includes both ends, so this makes six runs, for codes 3 to 8.
BENCHMARK(bm_convert_data)->DenseRange(3, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_write_data)->Arg(25)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
