// Runs a whole conversion on arbitrary bytes and checks what a run must never get wrong: only
// gronfel_error may stop it, the key scan and the element cut follow the format's framing rules
// on every input, an opened reader shows them, a failed run leaves the old output file and no
// temporary behind, and a finished table and its warnings are exact.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "gronfel/gronfel.hpp"
#include "input/element_split.hpp"
#include "input/input_source.hpp"
#include "input/marker_scan.hpp"
#include "input/markers.hpp"
#include "plain_reading.hpp"
#include "program/report.hpp"

namespace {

const std::string data_marker = "datas marker";
const std::string sentinel = "output of an earlier run\n";

class null_buffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

null_buffer discard;
std::ostream null_out(&discard);

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz_pipeline: %s\n", what);
  std::abort();
}

void expect(bool condition, const char* what) {
  if (!condition) fault(what);
}

void write_file(const std::string& path, const char* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  expect(static_cast<bool>(out.flush()), "cannot write a scratch file");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One directory per process for the input and output files, reused by every run.
class scratch {
 public:
  scratch() {
    const char* root = std::getenv("TMPDIR");
    std::string pattern =
        std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/gronfel-fuzz-XXXXXX";
    expect(::mkdtemp(pattern.data()) != nullptr, "cannot create a scratch directory");
    directory = pattern;
    input = directory + "/input.dat";
    output = directory + "/output.txt";
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  ~scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  // The writer works through a temporary file beside the output; none may outlive a run.
  bool holds_only_its_files() const {
    return std::distance(std::filesystem::directory_iterator(directory),
                         std::filesystem::directory_iterator()) == 2;
  }

  std::string directory;
  std::string input;
  std::string output;
};

// The first occurrence of the key, trying every position as the format defines it.
std::size_t first_occurrence(const std::vector<unsigned char>& key, const std::uint8_t* data,
                             std::size_t size) {
  for (std::size_t p = 0; p + key.size() <= size; ++p) {
    if (std::equal(key.begin(), key.end(), data + p)) return p;
  }
  return size;
}

gronfel::byte_vector expected_segment(const std::string& name,
                                      const std::vector<unsigned char>& key,
                                      const std::uint8_t* data, std::size_t size) {
  const std::size_t begin = first_occurrence(key, data, size);
  if (begin == size) return {};
  std::size_t end = size - 1;
  if (name != data_marker) {
    end = begin;
    while (end < size && data[end] != ';') ++end;
  }
  return {data + begin, data + end};
}

// The occurrences of the channel name's key before the first data key, trying every position.
std::uint64_t channel_names_before_samples(const std::uint8_t* data, std::size_t size) {
  const std::size_t samples = first_occurrence({'|', 'C', 'S'}, data, size);
  std::uint64_t count = 0;
  for (std::size_t p = 0; p + 3 <= samples; ++p) {
    if (data[p] == '|' && data[p + 1] == 'C' && data[p + 2] == 'N') ++count;
  }
  return count;
}

std::string text_of(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The key scan and the element cut of every block, on every input, whether it converts or not.
void check_framing(const gronfel_detail::input_source& input, const std::uint8_t* data,
                   std::size_t size) {
  const gronfel_detail::scanned_blocks found = gronfel_detail::find_blocks(input);
  for (const gronfel_detail::marker& marker : gronfel_detail::markers) {
    const std::size_t slot = *gronfel_detail::marker_slot(marker.name);
    const std::vector<unsigned char> key(marker.key.begin(), marker.key.end());
    const gronfel::byte_vector expected =
        expected_segment(std::string(marker.name), key, data, size);
    const auto& block = found.blocks[slot];
    expect(block.has_value() == (first_occurrence(key, data, size) != size), "block found differs");
    if (!block) continue;
    const std::span<const unsigned char> bytes(data + block->offset, block->size);
    expect(gronfel::byte_vector(bytes.begin(), bytes.end()) == expected, "block differs");
    if (slot == gronfel_detail::data_slot) {
      const std::vector<std::string> plain = test_support::plain_elements(expected, true);
      expect(found.samples.has_value() == (plain.size() == 4), "sample range found differs");
      if (found.samples) {
        expect(text_of(std::span(data + found.samples->offset, found.samples->size)) == plain[3],
               "sample range differs");
      }
      continue;
    }
    const std::vector<std::string_view> elements =
        gronfel_detail::split_block(bytes, gronfel_detail::element_count(bytes));
    expect(std::vector<std::string>(elements.begin(), elements.end()) ==
               test_support::plain_elements(expected, false),
           "elements differ");
  }
  expect(found.channel_names == channel_names_before_samples(data, size),
         "channel names counted differ");
}

void check_segments(gronfel& reader, const std::uint8_t* data, std::size_t size, bool in_memory) {
  for (const auto& [name, key] : reader.get_marker_table()) {
    const gronfel::byte_vector segment = reader.get_segment_bytes(name);
    expect(segment == expected_segment(name, key, data, size), "segment differs");
    const std::vector<std::string> elements = reader.get_segment_elements(name);
    expect(elements == test_support::plain_elements(segment, name == data_marker),
           "elements differ");
    // The views show the same bytes, but for a file's samples, which the reader does not hold.
    expect(reader.segment_size(name) == segment.size(), "segment size differs");
    const std::span<const unsigned char> view = reader.segment(name);
    expect(view.size() <= segment.size() && std::equal(view.begin(), view.end(), segment.begin()),
           "segment view differs");
    expect(!in_memory || view.size() == segment.size(), "segment view is not whole");
    const std::span<const std::string_view> list = reader.elements(name);
    expect(list.size() == elements.size(), "element views differ in number");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const bool samples = !in_memory && name == data_marker && i == 3;
      expect(samples ? list[i].empty() : list[i] == elements[i], "element view differs");
    }
  }
}

std::string element(gronfel& reader, const std::string& name, std::size_t index) {
  const std::vector<std::string> elements = reader.get_segment_elements(name);
  return index < elements.size() ? elements[index] : std::string();
}

// A second field that fills its width is set off from the first by one blank.
void append_field(std::string& out, const std::string& text, int width, bool second) {
  if (second && width > 0 && text.size() >= static_cast<std::size_t>(width)) out += ' ';
  if (text.size() < static_cast<std::size_t>(width)) {
    out.append(static_cast<std::size_t>(width) - text.size(), ' ');
  }
  out += text;
}

void append_number(std::string& out, double value, int width, bool second) {
  std::vector<char> text(static_cast<std::size_t>(width) + 400);
  const int length = std::snprintf(text.data(), text.size(), "%.*f", 9, value);
  expect(length > 0 && static_cast<std::size_t>(length) < text.size(), "number too long");
  append_field(out, std::string(text.data(), static_cast<std::size_t>(length)), width, second);
}

// The table as the format defines it, numbers written by the C library.
std::string expected_table(gronfel& reader, int width) {
  const int field = width > 0 ? width : 0;
  std::string table;
  append_field(table, "Time", field, false);
  if (field == 0) table += ',';
  append_field(table, element(reader, "ename marker", 6), field, true);
  table += '\n';
  append_field(table, element(reader, "sampl marker", 5), field, false);
  if (field == 0) table += ';';
  append_field(table, element(reader, "punit marker", 7), field, true);
  table += '\n';
  const double step = std::strtod(element(reader, "sampl marker", 2).c_str(), nullptr);
  const double origin = std::strtod(element(reader, "minma marker", 11).c_str(), nullptr);
  const std::vector<double> values = reader.get_sample_values();
  // Read straight from the samples, as the program's table is, the values are the same.
  std::vector<double> read(values.size());
  reader.read_values(0, read);
  expect(std::equal(values.begin(), values.end(), read.begin(), read.end(),
                    [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }),
         "values read differ from values decoded");
  for (std::uint64_t i = 0; i < values.size(); ++i) {
    append_number(table, static_cast<double>(i) * step + origin, field, false);
    if (field == 0) table += ',';
    append_number(table, values[i], field, true);
    table += '\n';
  }
  return table;
}

// The first byte picks the layout, so that one mutation flips it: most values the driver's, a
// quarter the delimited one, an eighth columns so wide that a few dozen rows overflow the
// writer's buffer. The seeds use '2', '0' and '1'.
int layout_width(std::uint8_t choice) {
  switch (choice % 8) {
    case 0:
    case 4:
      return 0;
    case 1:
      return 8192;
    default:
      return 25;
  }
}

template <typename stage_function>
bool completes(stage_function&& stage) {
  try {
    stage();
    return true;
  } catch (const gronfel_error& error) {
    // Every diagnostic is one line, whatever the input holds.
    for (const char* c = error.what(); *c != '\0'; ++c) {
      expect(static_cast<unsigned char>(*c) >= 0x20, "a diagnostic holds a control byte");
    }
    return false;
  }
}

void check_untouched(const scratch& files) {
  expect(read_file(files.output) == sentinel, "a failed run changed the output file");
  expect(files.holds_only_its_files(), "a failed run left a file behind");
}

}  // namespace

// Input: the layout byte, then the bytes of the input file. An empty input is an empty file in
// the driver's layout. Bit 3 of the layout byte reads the bytes from a file instead of from
// memory.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  static const scratch files;
  const int width = input_size == 0 ? 25 : layout_width(input[0]);
  const std::uint8_t* data = input_size == 0 ? input : input + 1;
  const std::size_t size = input_size == 0 ? 0 : input_size - 1;
  const bool in_memory = input_size == 0 || (input[0] & 8) == 0;
  // The file the writer needs beside the output; bytes in memory stand in its place.
  write_file(files.input, reinterpret_cast<const char*>(data), size);
  write_file(files.output, sentinel.data(), sentinel.size());

  check_framing(gronfel_detail::input_source("input.dat", std::span(data, size)), data, size);
  check_framing(gronfel_detail::input_source(files.input), data, size);

  const auto open = [&] {
    return in_memory ? gronfel::open("input.dat", std::span<const unsigned char>(data, size))
                     : gronfel::open(files.input);
  };
  std::optional<gronfel> reader;
  if (!completes([&] { reader.emplace(open()); })) {
    check_untouched(files);
    return 0;
  }
  check_segments(*reader, data, size, in_memory);
  print_marker_listing(*reader, null_out);
  print_value_count(*reader, null_out);
  if (!completes([&] { reader->convert_data(null_out); })) {
    expect(reader->get_sample_values().empty(), "a failed decoding kept values");
    check_untouched(files);
    return 0;
  }
  const bool ok = completes([&] {
    if (width == 25) {
      reader->write_table(files.output);
    } else {
      reader->write_data(files.output, 9, width);
    }
  });
  if (!ok) {
    check_untouched(files);
    return 0;
  }
  expect(read_file(files.output) == expected_table(*reader, width), "table differs");
  // A finished run warns exactly when the last byte is not ';' or there is no data block, and
  // when two or more channel names come before the samples.
  const bool whole =
      size > 0 && data[size - 1] == ';' && first_occurrence({'|', 'C', 'S'}, data, size) != size;
  expect(reader->incompleteness().has_value() == !whole, "the warning disagrees with the file");
  const std::size_t warnings =
      (whole ? 0 : 1) + (channel_names_before_samples(data, size) > 1 ? 1 : 0);
  expect(reader->warnings().size() == warnings, "the warnings disagree with the file");
  expect(files.holds_only_its_files(), "a finished run left a file behind");
  return 0;
}
