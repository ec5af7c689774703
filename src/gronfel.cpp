#include "gronfel/gronfel.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <optional>

#include "input/element_split.hpp"
#include "input/findings.hpp"
#include "input/input_error.hpp"
#include "input/input_source.hpp"
#include "input/marker_scan.hpp"
#include "input/markers.hpp"
#include "input/number_text.hpp"
#include "input/one_line_name.hpp"
#include "output/output_file.hpp"
#include "samples/encoded_samples.hpp"
#include "samples/parallel_read.hpp"
#include "system/memory_model.hpp"
#include "table/table_writer.hpp"

namespace gronfel_detail {

// Everything the stages found, per marker slot of the marker table.
struct reader_state {
  explicit reader_state(std::unique_ptr<input_source> opened) : input(std::move(opened)) {}

  // On the heap, so that the samples' reader keeps pointing at it when the reader moves.
  std::unique_ptr<input_source> input;
  bool scanned = false;
  bool split = false;
  // Slots whose lookup before their stage left them empty for good.
  std::array<bool, marker_count> segment_emptied{};
  std::array<bool, marker_count> elements_emptied{};
  block_ranges blocks;
  // A file's blocks, copied once; the views point into them or into the caller's bytes.
  std::array<std::vector<unsigned char>, marker_count> held;
  std::array<std::span<const unsigned char>, marker_count> views;
  std::array<std::vector<std::string_view>, marker_count> lists;
  // The data element in the input, once the data block is split into four elements.
  std::optional<byte_range> sample_range;
  std::int32_t type_size = 0;
  std::optional<encoded_samples> channel;
  std::vector<double> values;
};

}  // namespace gronfel_detail

namespace {

using namespace gronfel_detail;

// How much of the data block the report shows.
constexpr std::uint64_t shown_bytes = 512;

std::optional<std::size_t> slot_of_name(std::string_view name) { return marker_slot(name); }

// The part of a file's block that the reader holds: the whole of an ordinary block; of the data
// block what comes before its samples, and at least the bytes the report shows.
byte_range held_part(const input_source& input, std::size_t slot, byte_range block) {
  if (slot != data_slot) return block;
  const std::optional<std::uint64_t> samples = sample_bytes_start(input, block);
  const std::uint64_t end =
      std::min(block.end(), std::max(samples.value_or(block.end()), block.offset + shown_bytes));
  return {block.offset, end - block.offset};
}

std::span<const unsigned char> text_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A copy of part of the input, checked against the memory that applies.
gronfel::byte_vector copy_of(const input_source& input, byte_range range) {
  check_memory(input.name(), range.size);
  gronfel::byte_vector bytes(static_cast<std::size_t>(range.size));
  input.read(range.offset, bytes);
  return bytes;
}

const value_span_reader no_samples{std::span<const double>()};

// Refuses a range of `what` (values, times) that runs past the samples.
void check_range(const std::string& path, const char* what, std::uint64_t first, std::size_t size,
                 std::uint64_t count) {
  if (first > count || size > count - first) {
    fail(path, std::string(what) + " " + std::to_string(first) + " to " +
                   std::to_string(first + size) + " are not among its " + std::to_string(count) +
                   " samples");
  }
}

}  // namespace

gronfel::gronfel(std::string path)
    : input_path(path),
      state(std::make_unique<reader_state>(std::make_unique<input_source>(std::move(path)))) {}

gronfel::gronfel(std::string input_name, std::span<const unsigned char> bytes)
    : input_path(input_name),
      state(std::make_unique<reader_state>(
          std::make_unique<input_source>(std::move(input_name), bytes))) {}

gronfel::gronfel(gronfel&&) noexcept = default;
gronfel& gronfel::operator=(gronfel&&) noexcept = default;
gronfel::~gronfel() = default;

void gronfel::find_markers() {
  if (state->scanned) return;
  const input_source& input = *state->input;
  // Read once for the stage: it takes a dozen small files of the proc and cgroup trees.
  const memory_limit limit = applicable_memory_limit(checked_memory_sources());
  const std::uint64_t scan =
      memory_model::scan_bytes(key_table_bytes, input.is_in_memory() ? 0 : scan_chunk_bytes);
  check_memory(input_path, scan, limit);
  block_ranges blocks = find_blocks(input);
  for (std::size_t slot = 0; slot < marker_count; ++slot) {
    if (state->segment_emptied[slot]) blocks[slot].reset();
  }
  std::array<byte_range, marker_count> parts{};
  if (!input.is_in_memory()) {
    std::uint64_t held = 0;
    for (std::size_t slot = 0; slot < marker_count; ++slot) {
      if (!blocks[slot]) continue;
      parts[slot] = held_part(input, slot, *blocks[slot]);
      held += parts[slot].size;
    }
    // A key inside the samples with no ';' after it makes a block as large as the input.
    // The scan's buffers are gone again.
    check_memory(input_path, held, limit);
  }
  for (std::size_t slot = 0; slot < marker_count; ++slot) {
    if (!blocks[slot]) continue;
    if (input.is_in_memory()) {
      state->views[slot] = input.memory().subspan(blocks[slot]->offset, blocks[slot]->size);
      continue;
    }
    state->held[slot].resize(static_cast<std::size_t>(parts[slot].size));
    input.read(parts[slot].offset, state->held[slot]);
    state->views[slot] = state->held[slot];
  }
  state->blocks = blocks;
  state->scanned = true;
}

void gronfel::split_segments() {
  // Splitting first leaves every block empty for good, as a lookup before the scan does.
  state->scanned = true;
  if (state->split) return;
  // Read once for the stage: it takes a dozen small files of the proc and cgroup trees.
  const memory_limit limit = applicable_memory_limit(checked_memory_sources());
  std::uint64_t added = 0;
  for (std::size_t slot = 0; slot < marker_count; ++slot) {
    if (state->elements_emptied[slot]) continue;
    const bool is_data = slot == data_slot;
    const std::size_t count = element_count(state->views[slot], is_data);
    added += memory_model::element_list_bytes(count);
    check_memory(input_path, added, limit);
    state->lists[slot] = split_block(state->views[slot], count);
  }
  std::vector<std::string_view>& data = state->lists[data_slot];
  if (data.size() > sample_bytes_element.index) {
    const byte_range block = *state->blocks[data_slot];
    std::string_view& samples = data[sample_bytes_element.index];
    const std::uint64_t start =
        block.offset +
        static_cast<std::uint64_t>(text_bytes(samples).data() - state->views[data_slot].data());
    state->sample_range = byte_range{start, block.end() - start};
    if (!state->input->is_in_memory()) samples = samples.substr(0, 0);
  }
  state->split = true;
}

std::int32_t gronfel::read_element_type() {
  touch_elements(data_slot);
  touch_elements(type_code_element.slot);
  const std::int32_t code = type_code();
  state->type_size =
      to_int(input_path, element_text(type_size_element.slot, type_size_element.index),
             type_size_element, missing_text(type_size_element));
  return code;
}

void gronfel::read_channel() {
  const std::int32_t dattype = read_element_type();
  const std::int32_t typesize = state->type_size;
  touch_elements(scaling_flag_element.slot);
  const auto element = [this](element_position at) { return element_text(at.slot, at.index); };
  const std::int32_t trafo = to_int(input_path, element(scaling_flag_element), scaling_flag_element,
                                    missing_text(scaling_flag_element));
  const double factor =
      to_double(input_path, element(factor_element), factor_element, missing_text(factor_element));
  const double offset =
      to_double(input_path, element(offset_element), offset_element, missing_text(offset_element));
  if (!((trafo == 0 && factor == 1.0 && offset == 0.0) ||
        (trafo == 1 && factor != 1.0 && offset != 0.0))) {
    fail(input_path,
         "( trafo == 0 && factor == 1.0 && offset == 0.0 ) || ( trafo == 1 && factor != 1.0 && "
         "offset != 0.0 ) (flag " +
             std::to_string(trafo) + ", factor " + shortest(factor) + ", offset " +
             shortest(offset) + "): " + scaling_finding(trafo));
  }
  if (!(dattype > 2 && dattype < 9)) {
    fail(input_path, "dattype > 2 && dattype < 9: " + type_code_finding(dattype));
  }
  static constexpr const char* size_checks[] = {"sizeof(unsigned short int)*8 == typesize",
                                                "sizeof(signed short int)*8 == typesize",
                                                "sizeof(unsigned long int)*8 == typesize",
                                                "sizeof(signed long int)*8 == typesize",
                                                "sizeof(float)*8 == typesize",
                                                "sizeof(double)*8 == typesize"};
  const std::size_t size = encoded_size(dattype);
  if (typesize != static_cast<std::int32_t>(size * 8)) {
    fail(input_path,
         std::string(size_checks[dattype - 3]) + ": " + width_finding(dattype, typesize));
  }
  const byte_range bytes = state->sample_range.value_or(byte_range{});
  if (bytes.size % size != 0) {
    std::string message =
        "datbuf.size()%sizeof(dattype) == 0 && \"length of buffer is not a multiple of size of "
        "datatype\": " +
        length_finding(bytes.size, dattype);
    const std::optional<unsigned char> last = last_byte();
    if (last && *last != ';') message += "; " + not_ended_finding(*last);
    fail(input_path, message);
  }
  state->channel.emplace(*state->input, bytes.offset, bytes.size / size,
                         sample_encoding{dattype, factor, offset});
}

void gronfel::convert_data() { convert_data(std::cout); }

void gronfel::convert_data(std::ostream& type_code_out) {
  type_code_out << read_element_type() << '\n';
  read_channel();
  decode_values();
}

void gronfel::decode_values() {
  const std::size_t before = state->values.size();
  const std::uint64_t count = state->channel->count();
  // A second decoding appends to the first, in a new vector while the old one still lives.
  check_memory(input_path, memory_model::value_bytes(before + count));
  std::vector<double>& values = state->values;
  values.resize(before + static_cast<std::size_t>(count));
  try {
    state->channel->read(0, std::span<double>(values).subspan(before));
    state->input->check_unchanged();
  } catch (...) {
    values.resize(before);
    throw;
  }
}

void gronfel::write_data(const std::string& output_path, std::int32_t precision,
                         std::int32_t width) {
  write_data(output_path, precision, width, 1);
}

void gronfel::write_data(const std::string& output_path, std::int32_t precision, std::int32_t width,
                         unsigned threads) {
  touch_elements(time_step_element.slot);
  touch_elements(time_origin_element.slot);
  touch_elements(channel_name_element.slot);
  touch_elements(value_unit_element.slot);
  // Converted before the output is touched, so that a bad header leaves the old file intact.
  const double step = time_step();
  const double origin = time_origin();
  const table_header header{channel_name(), time_unit(), value_unit()};
  check_memory(input_path,
               table_writer_bytes(threads, precision, width, header_length(header, width)));

  output_file file(output_path, identity_if_named(input_path, state->input->identity()));
  const value_span_reader decoded(state->values);
  const sample_reader& values = state->values.empty() ? samples() : decoded;
  gronfel_detail::write_table(file, header, values, step, origin, precision, width, threads);
  state->input->check_unchanged();
  file.commit();
}

void gronfel::remove_temporary_files() noexcept { remove_published_temporaries(); }

bool gronfel::tables_in_place() noexcept { return outputs_in_place(); }

std::span<const unsigned char> gronfel::segment(std::string_view name) const {
  const auto slot = slot_of_name(name);
  return slot ? state->views[*slot] : std::span<const unsigned char>();
}

std::uint64_t gronfel::segment_size(std::string_view name) const {
  const auto slot = slot_of_name(name);
  return slot && state->blocks[*slot] ? state->blocks[*slot]->size : 0;
}

std::span<const std::string_view> gronfel::elements(std::string_view name) const {
  const auto slot = slot_of_name(name);
  return slot ? std::span<const std::string_view>(state->lists[*slot])
              : std::span<const std::string_view>();
}

std::uint64_t gronfel::sample_count() const { return state->channel ? state->channel->count() : 0; }

std::int32_t gronfel::type_code() const {
  return to_int(input_path, element_text(type_code_element.slot, type_code_element.index),
                type_code_element, missing_text(type_code_element));
}

std::string_view gronfel::channel_name() const {
  return element_text(channel_name_element.slot, channel_name_element.index);
}

std::string_view gronfel::time_unit() const {
  return element_text(time_unit_element.slot, time_unit_element.index);
}

std::string_view gronfel::value_unit() const {
  return element_text(value_unit_element.slot, value_unit_element.index);
}

double gronfel::time_step() const {
  return to_double(input_path, element_text(time_step_element.slot, time_step_element.index),
                   time_step_element, missing_text(time_step_element));
}

double gronfel::time_origin() const {
  return to_double(input_path, element_text(time_origin_element.slot, time_origin_element.index),
                   time_origin_element, missing_text(time_origin_element));
}

std::optional<std::string> gronfel::incompleteness() const {
  const data_block_end end{
      .has_data_block = state->blocks[data_slot].has_value(),
      .last_byte = last_byte(),
      .has_samples_element = state->sample_range.has_value(),
      .sample_bytes = state->sample_range ? state->sample_range->size : 0,
  };
  const std::optional<std::string> warning = incompleteness_warning(end);
  if (!warning) return std::nullopt;
  return one_line_name(input_path) + ": " + *warning;
}

std::span<const double> gronfel::sample_values() const { return state->values; }

void gronfel::read_values(std::uint64_t first, std::span<double> out, unsigned threads) const {
  check_range(input_path, "values", first, out.size(), sample_count());
  parallel_read(samples(), first, out, threads);
  // A file extended or rewritten in place reads without a short read: only its state tells.
  state->input->check_unchanged();
}

void gronfel::read_times(std::uint64_t first, std::span<double> out, unsigned threads) const {
  check_range(input_path, "times", first, out.size(), sample_count());
  parallel_times(time_step(), time_origin(), first, out, threads);
}

void gronfel::check_room_for_values(std::uint64_t count) const {
  check_memory(input_path, memory_model::value_bytes(count));
}

const sample_reader& gronfel::samples() const {
  if (state->channel) return *state->channel;
  return no_samples;
}

const std::string& gronfel::input_name() const { return input_path; }

gronfel::marker_map gronfel::get_marker_table() const {
  marker_map table;
  for (const marker& m : markers) table.emplace(m.name, byte_vector(m.key.begin(), m.key.end()));
  return table;
}

gronfel::byte_vector gronfel::get_segment_bytes(const std::string& name) {
  const auto slot = slot_of_name(name);
  if (!slot) return {};
  if (!state->scanned) state->segment_emptied[*slot] = true;
  const std::span<const unsigned char> view = state->views[*slot];
  if (!state->blocks[*slot] || view.size() == state->blocks[*slot]->size) {
    return byte_vector(view.begin(), view.end());
  }
  return copy_of(*state->input, *state->blocks[*slot]);
}

std::vector<std::string> gronfel::get_segment_elements(const std::string& name) {
  const auto slot = slot_of_name(name);
  if (!slot) return {};
  touch_elements(*slot);
  const std::vector<std::string_view>& list = state->lists[*slot];
  std::vector<std::string> copies(list.begin(), list.end());
  if (*slot == data_slot && state->sample_range && !state->input->is_in_memory()) {
    const byte_vector bytes = copy_of(*state->input, *state->sample_range);
    copies[sample_bytes_element.index].assign(bytes.begin(), bytes.end());
  }
  return copies;
}

std::vector<double> gronfel::get_sample_values() const { return state->values; }

std::string_view gronfel::element_text(std::size_t slot, std::size_t index) const {
  const std::vector<std::string_view>& list = state->lists[slot];
  return index < list.size() ? list[index] : std::string_view("");
}

std::string gronfel::missing_text(element_position at) const {
  const std::size_t listed = state->lists[at.slot].size();
  if (at.index < listed) return {};
  const bool any_key = std::any_of(state->blocks.begin(), state->blocks.end(),
                                   [](const auto& block) { return block.has_value(); });
  return missing_element(at, {state->blocks[at.slot].has_value(), listed, any_key});
}

std::optional<unsigned char> gronfel::last_byte() const {
  const input_source& input = *state->input;
  if (input.size() == 0) return std::nullopt;
  unsigned char byte = 0;
  input.read(input.size() - 1, std::span<unsigned char>(&byte, 1));
  return byte;
}

// A lookup of a list before split_segments leaves it empty for good, as it always has.
void gronfel::touch_elements(std::size_t slot) {
  if (!state->split) state->elements_emptied[slot] = true;
}
