#include "gronfel/gronfel.hpp"

#include <algorithm>
#include <array>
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
#include "output/write_back_throttle.hpp"
#include "samples/encoded_samples.hpp"
#include "samples/parallel_read.hpp"
#include "samples/sample_types.hpp"
#include "system/memory_model.hpp"
#include "table/row_format.hpp"
#include "table/row_range.hpp"
#include "table/table_writer.hpp"

namespace {

using namespace gronfel_detail;

// How much of the data block the report shows.
constexpr std::uint64_t shown_bytes = 512;

// The part of a block that the reader holds of an input read as needed: the whole of an
// ordinary block; of the data block what comes before its samples, and at least the bytes the
// report shows.
byte_range held_part(std::size_t slot, byte_range block, const std::optional<byte_range>& samples) {
  if (slot != data_slot) return block;
  const std::uint64_t before_samples = samples ? samples->offset : block.end();
  const std::uint64_t end =
      std::min(block.end(), std::max(before_samples, block.offset + shown_bytes));
  return {block.offset, end - block.offset};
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

// A table on tmpfs or ramfs is memory the run holds, beside the file it replaces until the
// rename: checked before the first write, and again should the table outgrow its estimate.
// Elsewhere, under a control group's limit, the table's pages are written back as it goes.
void limit_table_memory(output_file& file, const std::string& input, const memory_limit& limit,
                        std::uint64_t writer, std::uint64_t estimate) {
  if (file.in_memory()) {
    const std::uint64_t held = writer + file.kept_bytes();
    const auto check = [input, limit, held](std::uint64_t table) {
      // A size past any memory, where the sum and its margin would overflow, is refused all
      // the same.
      constexpr std::uint64_t past_any_memory = UINT64_MAX / 4;
      const std::uint64_t bytes =
          std::min(table, past_any_memory) + std::min(held, past_any_memory);
      check_memory(input, bytes, limit);
    };
    check(estimate);
    file.check_growth(estimate, check);
  } else if (limit.group != UINT64_MAX) {
    file.limit_write_back(write_back_budget(limit.group));
  }
}

// Where write_table puts the table.
struct table_target {
  const std::string* path = nullptr;
  int descriptor = -1;
};

}  // namespace

// Everything the stages found, per marker slot of the marker table.
struct gronfel::reader_state {
  explicit reader_state(std::unique_ptr<input_source> opened) : input(std::move(opened)) {}

  const std::string& name() const { return input->name(); }

  std::string_view element_text(element_position at) const {
    const std::vector<std::string_view>& list = lists[at.slot];
    return at.index < list.size() ? list[at.index] : std::string_view("");
  }

  // Why the file lacks the element, in plain words; empty when it has it.
  std::string missing_text(element_position at) const {
    const std::size_t listed = lists[at.slot].size();
    if (at.index < listed) return {};
    const bool any_key = std::any_of(blocks.begin(), blocks.end(),
                                     [](const auto& block) { return block.has_value(); });
    return missing_element(at, {blocks[at.slot].has_value(), listed, any_key});
  }

  std::int32_t int_element(element_position at) const {
    return to_int(name(), element_text(at), at, missing_text(at));
  }

  double double_element(element_position at) const {
    return to_double(name(), element_text(at), at, missing_text(at));
  }

  std::optional<unsigned char> last_byte() const {
    if (input->size() == 0) return std::nullopt;
    unsigned char byte = 0;
    input->read(input->size() - 1, std::span<unsigned char>(&byte, 1));
    return byte;
  }

  const sample_reader& samples() const {
    if (channel) return *channel;
    return no_samples;
  }

  // The values a table is written from: those convert_data decoded, else the samples.
  const sample_reader& table_values(const value_span_reader& decoded) const {
    return values.empty() ? samples() : decoded;
  }

  void write_table(const table_target& target, std::int32_t precision, std::int32_t width,
                   unsigned threads) const;

  // On the heap, so that the samples' reader keeps pointing at it when the reader moves.
  std::unique_ptr<input_source> input;
  bool scanned = false;
  bool split = false;
  // Slots whose lookup before their stage left them empty for good.
  std::array<bool, marker_count> segment_emptied{};
  std::array<bool, marker_count> elements_emptied{};
  block_ranges blocks;
  // The samples of the data block, as the scan found them; the data element once split.
  std::optional<byte_range> scanned_samples;
  std::optional<byte_range> sample_range;
  std::uint64_t channel_names = 0;
  // The blocks of an input read as needed, copied once; the views point into them or into the
  // bytes in memory.
  std::array<std::vector<unsigned char>, marker_count> held;
  std::array<std::span<const unsigned char>, marker_count> views;
  std::array<std::vector<std::string_view>, marker_count> lists;
  // The element type code and width, read once.
  std::optional<std::int32_t> type_code;
  std::int32_t type_size = 0;
  std::optional<encoded_samples> channel;
  std::vector<double> values;
};

void gronfel::reader_state::write_table(const table_target& target, std::int32_t precision,
                                        std::int32_t width, unsigned threads) const {
  // Converted before the output is touched, so that a bad header leaves the old file intact.
  const double step = double_element(time_step_element);
  const double origin = double_element(time_origin_element);
  // Read once for the write: it takes a dozen small files of the proc and cgroup trees.
  const memory_limit limit = applicable_memory_limit(checked_memory_sources());
  const table_header header{element_text(channel_name_element), element_text(time_unit_element),
                            element_text(value_unit_element)};
  const std::uint64_t writer =
      table_writer_bytes(threads, precision, width, header_length(header, width));
  check_memory(name(), writer, limit);

  const file_identity input_identity = identity_if_named(name(), input->identity());
  std::optional<output_file> file;
  if (target.path != nullptr) {
    file.emplace(*target.path, input_identity);
  } else {
    file.emplace(target.descriptor, input_identity);
  }
  const value_span_reader decoded(values);
  const sample_reader& rows = table_values(decoded);
  limit_table_memory(*file, name(), limit, writer,
                     table_size_estimate(header, rows.count(), precision, width));
  gronfel_detail::write_table(*file, header, rows, step, origin, precision, width, threads);
  input->check_unchanged();
  file->commit();
}

namespace {

// The stages open() runs, as the converter runs them before its table.
gronfel opened(gronfel reader) {
  reader.find_markers();
  reader.split_segments();
  reader.read_channel();
  return reader;
}

}  // namespace

gronfel gronfel::open(std::string path) { return opened(gronfel(std::move(path))); }

gronfel gronfel::open(std::string name, std::span<const unsigned char> bytes) {
  return opened(gronfel(std::move(name), bytes));
}

gronfel gronfel::open(std::string name, std::uint64_t size, read_at_function read_at) {
  return opened(gronfel(std::move(name), size, std::move(read_at)));
}

gronfel::gronfel(std::string path)
    : state(std::make_unique<reader_state>(std::make_unique<input_source>(std::move(path)))) {}

gronfel::gronfel(std::string input_name, std::span<const unsigned char> bytes)
    : state(std::make_unique<reader_state>(
          std::make_unique<input_source>(std::move(input_name), bytes))) {}

gronfel::gronfel(std::string input_name, std::uint64_t size, read_at_function read_at)
    : state(std::make_unique<reader_state>(
          std::make_unique<input_source>(std::move(input_name), size, std::move(read_at)))) {}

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
  check_memory(input.name(), scan, limit);
  scanned_blocks found = find_blocks(input);
  for (std::size_t slot = 0; slot < marker_count; ++slot) {
    if (state->segment_emptied[slot]) found.blocks[slot].reset();
  }
  if (!found.blocks[data_slot]) found.samples.reset();
  const block_ranges& blocks = found.blocks;
  std::array<byte_range, marker_count> parts{};
  if (!input.is_in_memory()) {
    std::uint64_t held = 0;
    for (std::size_t slot = 0; slot < marker_count; ++slot) {
      if (!blocks[slot]) continue;
      parts[slot] = held_part(slot, *blocks[slot], found.samples);
      held += parts[slot].size;
    }
    // A key inside the samples with no ';' after it makes a block as large as the input.
    // The scan's buffers are gone again.
    check_memory(input.name(), held, limit);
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
  state->scanned_samples = found.samples;
  state->channel_names = found.channel_names;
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
    std::span<const unsigned char> block = state->views[slot];
    const bool has_samples = slot == data_slot && state->scanned_samples;
    // The data block's samples are one element whatever they hold: only the leading elements
    // before the comma that starts them are cut.
    if (has_samples) {
      block = block.first(static_cast<std::size_t>(state->scanned_samples->offset - 1 -
                                                   state->blocks[slot]->offset));
    }
    const std::size_t count = element_count(block) + (has_samples ? 1 : 0);
    added += memory_model::element_list_bytes(count);
    check_memory(state->name(), added, limit);
    state->lists[slot] = split_block(block, count - (has_samples ? 1 : 0));
    if (!has_samples) continue;
    const byte_range samples = *state->scanned_samples;
    state->sample_range = samples;
    const input_source& input = *state->input;
    // An input read as needed is not held: its samples are read where they are.
    state->lists[slot].push_back(
        input.is_in_memory()
            ? std::string_view(
                  reinterpret_cast<const char*>(input.memory().data()) + samples.offset,
                  static_cast<std::size_t>(samples.size))
            : std::string_view(""));
  }
  state->split = true;
}

std::int32_t gronfel::read_element_type() {
  if (!state->type_code) {
    const std::int32_t code = state->int_element(type_code_element);
    state->type_size = state->int_element(type_size_element);
    state->type_code = code;
  }
  return *state->type_code;
}

void gronfel::read_channel() {
  const std::int32_t dattype = read_element_type();
  const std::int32_t typesize = state->type_size;
  const std::int32_t trafo = state->int_element(scaling_flag_element);
  const double factor = state->double_element(factor_element);
  const double offset = state->double_element(offset_element);
  const std::string& name = state->name();
  if (!((trafo == 0 && factor == 1.0 && offset == 0.0) ||
        (trafo == 1 && factor != 1.0 && offset != 0.0))) {
    fail(name,
         "( trafo == 0 && factor == 1.0 && offset == 0.0 ) || ( trafo == 1 && factor != 1.0 && "
         "offset != 0.0 ) (flag " +
             std::to_string(trafo) + ", factor " + shortest(factor) + ", offset " +
             shortest(offset) + "): " + scaling_finding(trafo));
  }
  if (!(dattype > 2 && dattype < 9)) {
    fail(name, "dattype > 2 && dattype < 9: " + type_code_finding(dattype));
  }
  const sample_type& type = *sample_type_of(dattype);
  if (typesize != type.width) {
    fail(name, std::string(type.width_check) + ": " + width_finding(dattype, typesize));
  }
  const byte_range bytes = state->sample_range.value_or(byte_range{});
  if (bytes.size % type.size != 0) {
    std::string message =
        "datbuf.size()%sizeof(dattype) == 0 && \"length of buffer is not a multiple of size of "
        "datatype\": " +
        length_finding(bytes.size, dattype);
    const std::optional<unsigned char> last = state->last_byte();
    if (last && *last != ';') message += "; " + not_ended_finding(*last);
    fail(name, message);
  }
  state->channel.emplace(*state->input, bytes.offset, bytes.size / type.size,
                         sample_encoding{type, factor, offset});
}

void gronfel::convert_data(std::ostream& type_code_out) {
  type_code_out << read_element_type() << '\n';
  read_channel();
  decode_values();
}

void gronfel::decode_values() {
  const std::size_t before = state->values.size();
  const std::uint64_t count = state->channel->count();
  // A second decoding appends to the first, in a new vector while the old one still lives.
  check_memory(state->name(), memory_model::value_bytes(before + count));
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

void gronfel::write_table(const std::string& output_path, unsigned threads) const {
  state->write_table({&output_path, -1}, table_precision, table_width, threads);
}

void gronfel::write_table(int descriptor, unsigned threads) const {
  state->write_table({nullptr, descriptor}, table_precision, table_width, threads);
}

std::string gronfel::header_lines() const {
  const table_header header{channel_name(), time_unit(), value_unit()};
  return header_text(header, table_width);
}

void gronfel::write_rows(std::uint64_t first, std::uint64_t count, const row_sink& sink) const {
  const value_span_reader decoded(state->values);
  const sample_reader& values = state->table_values(decoded);
  const std::uint64_t rows = values.count();
  if (first > rows || count > rows - first) {
    fail(state->name(), "rows " + std::to_string(first) + " to " + std::to_string(first + count) +
                            " are not among the " + std::to_string(rows) + " rows of its table");
  }
  const row_format format(table_precision, table_width, time_step(), time_origin());
  check_memory(state->name(), row_range_bytes(format));
  write_row_range(values, format, first, count, sink);
  // A file extended or rewritten in place reads without a short read: only its state tells.
  state->input->check_unchanged();
}

void gronfel::write_data(const std::string& output_path, std::int32_t precision,
                         std::int32_t width) {
  write_data(output_path, precision, width, 1);
}

void gronfel::write_data(const std::string& output_path, std::int32_t precision, std::int32_t width,
                         unsigned threads) {
  state->write_table({&output_path, -1}, precision, width, threads);
}

void gronfel::remove_temporary_files() noexcept { remove_published_temporaries(); }

bool gronfel::tables_in_place() noexcept { return all_tables_placed(); }

std::span<const unsigned char> gronfel::segment(std::string_view name) const {
  const auto slot = marker_slot(name);
  return slot ? state->views[*slot] : std::span<const unsigned char>();
}

std::uint64_t gronfel::segment_size(std::string_view name) const {
  const auto slot = marker_slot(name);
  return slot && state->blocks[*slot] ? state->blocks[*slot]->size : 0;
}

std::span<const std::string_view> gronfel::elements(std::string_view name) const {
  const auto slot = marker_slot(name);
  return slot ? std::span<const std::string_view>(state->lists[*slot])
              : std::span<const std::string_view>();
}

std::uint64_t gronfel::sample_count() const { return state->channel ? state->channel->count() : 0; }

std::int32_t gronfel::type_code() const {
  return state->type_code ? *state->type_code : state->int_element(type_code_element);
}

std::string_view gronfel::channel_name() const { return state->element_text(channel_name_element); }

std::string_view gronfel::time_unit() const { return state->element_text(time_unit_element); }

std::string_view gronfel::value_unit() const { return state->element_text(value_unit_element); }

double gronfel::time_step() const { return state->double_element(time_step_element); }

double gronfel::time_origin() const { return state->double_element(time_origin_element); }

double gronfel::scaling_factor() const { return state->double_element(factor_element); }

double gronfel::scaling_offset() const { return state->double_element(offset_element); }

std::optional<std::string> gronfel::incompleteness() const {
  const data_block_end end{
      .has_data_block = state->blocks[data_slot].has_value(),
      .last_byte = state->last_byte(),
      .has_samples_element = state->sample_range.has_value(),
      .sample_bytes = state->sample_range ? state->sample_range->size : 0,
  };
  const std::optional<std::string> warning = incompleteness_warning(end);
  if (!warning) return std::nullopt;
  return one_line_name(state->name()) + ": " + *warning;
}

std::vector<std::string> gronfel::warnings() const {
  std::vector<std::string> found;
  if (std::optional<std::string> warning = incompleteness()) found.push_back(std::move(*warning));
  if (const std::optional<std::string> warning =
          channels_warning(state->channel_names, channel_name())) {
    found.push_back(one_line_name(state->name()) + ": " + *warning);
  }
  return found;
}

std::span<const double> gronfel::sample_values() const { return state->values; }

void gronfel::read_values(std::uint64_t first, std::span<double> out, unsigned threads) const {
  check_range(state->name(), "values", first, out.size(), sample_count());
  parallel_read(state->samples(), first, out, threads);
  // A file extended or rewritten in place reads without a short read: only its state tells.
  state->input->check_unchanged();
}

void gronfel::read_times(std::uint64_t first, std::span<double> out, unsigned threads) const {
  check_range(state->name(), "times", first, out.size(), sample_count());
  parallel_times(time_step(), time_origin(), first, out, threads);
}

void gronfel::check_room_for_values(std::uint64_t count) const {
  check_memory(state->name(), memory_model::value_bytes(count));
}

const std::string& gronfel::input_name() const { return state->name(); }

gronfel::marker_map gronfel::get_marker_table() const {
  marker_map table;
  for (const marker& m : markers) table.emplace(m.name, byte_vector(m.key.begin(), m.key.end()));
  return table;
}

// Only the copying accessors keep the lookup that leaves an entry empty for good when it comes
// before its stage: callers written against the first interface rely on it.
gronfel::byte_vector gronfel::get_segment_bytes(const std::string& name) {
  const auto slot = marker_slot(name);
  if (!slot) return {};
  if (!state->scanned) state->segment_emptied[*slot] = true;
  const std::span<const unsigned char> view = state->views[*slot];
  if (!state->blocks[*slot] || view.size() == state->blocks[*slot]->size) {
    return byte_vector(view.begin(), view.end());
  }
  return copy_of(*state->input, *state->blocks[*slot]);
}

std::vector<std::string> gronfel::get_segment_elements(const std::string& name) {
  const auto slot = marker_slot(name);
  if (!slot) return {};
  if (!state->split) state->elements_emptied[*slot] = true;
  const std::vector<std::string_view>& list = state->lists[*slot];
  std::vector<std::string> copies(list.begin(), list.end());
  if (*slot == data_slot && state->sample_range && !state->input->is_in_memory()) {
    const byte_vector bytes = copy_of(*state->input, *state->sample_range);
    copies[sample_bytes_element.index].assign(bytes.begin(), bytes.end());
  }
  return copies;
}

std::vector<double> gronfel::get_sample_values() const { return state->values; }
