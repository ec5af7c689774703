#include "gronfel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string_view>

#include "memory_limit.hpp"
#include "output_file.hpp"
#include "table_writer.hpp"
#include "time_axis.hpp"

namespace {

namespace memory_model = gronfel_detail::memory_model;

const std::string data_marker = "datas marker";

// Every diagnostic about the input begins with its path as given, as GNU tools do.
[[noreturn]] void fail(const std::string& path, const std::string& message) {
  throw gronfel_error(path + ": " + message);
}

void check(bool condition, const std::string& path, const char* condition_text) {
  if (!condition) fail(path, condition_text);
}

// A failure of the system keeps the text of what failed whole and adds the system's reason.
[[noreturn]] void system_failure(const char* what, const std::string& path, int error_number) {
  throw gronfel_error(path + ": " + what + ": " + std::strerror(error_number), path, error_number);
}

// Refuses to grow past the memory that applies, where the kernel would kill the process instead.
void check_memory(const std::string& path, std::uint64_t bytes,
                  const gronfel_detail::memory_limit& limit) {
  if (bytes <= limit.bytes) return;
  fail(path, "out of memory: the input needs about " + std::to_string(bytes >> 20) +
                 " MiB, the limit is " + std::to_string(limit.bytes >> 20) + " MiB (" +
                 limit.source + ")");
}

void check_memory(const std::string& path, std::uint64_t bytes) {
  check_memory(path, bytes,
               gronfel_detail::applicable_memory_limit(gronfel_detail::checked_memory_sources()));
}

// Closes the input on every way out of the constructor, a failed read or allocation included.
struct input_descriptor {
  int value;
  ~input_descriptor() {
    if (value >= 0) ::close(value);
  }
};

// Reads until the end. A regular file is read into one buffer of its size and one byte more:
// the read that comes back empty in that byte is the end of the file, and a file that grew
// since fstat fills it, so that the buffer doubles and the bytes that came are read as well.
void read_all(int descriptor, const std::string& path, gronfel::byte_vector& bytes) {
  struct stat status {};
  std::size_t expected = 1 << 16;
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
    expected = static_cast<std::size_t>(status.st_size) + 1;
  }
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      const std::size_t grown = filled == 0 ? expected : filled * 2;
      check_memory(path, memory_model::least_run_bytes(grown));
      bytes.resize(grown);
    }
    const ssize_t got = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      system_failure("cannot read", path, errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
}

constexpr std::size_t not_found = std::numeric_limits<std::size_t>::max();

// Where each key first occurs. Every key is '|' and two bytes, so one pass over the '|' bytes
// finds them all, at any position, and stops once each has been seen.
std::vector<std::size_t> first_occurrences(const gronfel::byte_vector& bytes,
                                           const std::vector<const gronfel::byte_vector*>& keys) {
  // Slot + 1 of the key of each pair of bytes after a '|', 0 for none; on the heap, so that a
  // caller on a small thread stack is safe, and of bytes, so that it stays in the cache.
  std::vector<std::uint8_t> slot_of_key(256 * 256, 0);
  for (std::size_t slot = 0; slot < keys.size(); ++slot) {
    slot_of_key[(*keys[slot])[1] * 256u + (*keys[slot])[2]] = static_cast<std::uint8_t>(slot + 1);
  }
  std::vector<std::size_t> first(keys.size(), not_found);
  std::size_t missing = keys.size();
  const unsigned char* const begin = bytes.data();
  for (std::size_t position = 0; missing > 0 && position + 3 <= bytes.size(); ++position) {
    const void* bar = std::memchr(begin + position, '|', bytes.size() - position - 2);
    if (bar == nullptr) break;
    position = static_cast<std::size_t>(static_cast<const unsigned char*>(bar) - begin);
    const std::size_t found = slot_of_key[begin[position + 1] * 256u + begin[position + 2]];
    if (found != 0 && first[found - 1] == not_found) {
      first[found - 1] = position;
      --missing;
    }
  }
  return first;
}

// An ordinary segment ends before the first ';' at or after its key, or with the file.
std::size_t ordinary_segment_end(const gronfel::byte_vector& bytes, std::size_t start) {
  const void* semicolon = std::memchr(bytes.data() + start, ';', bytes.size() - start);
  return semicolon
             ? static_cast<std::size_t>(static_cast<const unsigned char*>(semicolon) - bytes.data())
             : bytes.size();
}

const std::string& element_or_empty(const std::vector<std::string>& elements, std::size_t index) {
  static const std::string empty;
  return index < elements.size() ? elements[index] : empty;
}

// Shows a text in a diagnostic on one line, whatever its bytes.
std::string quoted(const std::string& text) {
  constexpr std::size_t shown = 64;
  static const char digits[] = "0123456789abcdef";
  std::string result = "\"";
  for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      result += '\\';
      result += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7f) {
      result += static_cast<char>(byte);
    } else {
      result += "\\x";
      result += digits[byte >> 4];
      result += digits[byte & 0xf];
    }
  }
  result += '"';
  if (text.size() > shown) result += "... (" + std::to_string(text.size()) + " bytes)";
  return result;
}

[[noreturn]] void conversion_failure(const std::string& path, const char* conversion,
                                     const char* marker, std::size_t index, const char* problem,
                                     const std::string& text) {
  fail(path, std::string(conversion) + ": element " + std::to_string(index) + " of \"" + marker +
                 "\" " + problem + ": " + quoted(text));
}

// Reads an element as strtol does in base 10, limited to the signed 32-bit range.
std::int32_t to_int(const std::string& path, const std::vector<std::string>& elements,
                    std::size_t index, const char* marker) {
  const std::string& text = element_or_empty(elements, index);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str()) conversion_failure(path, "stoi", marker, index, "holds no number", text);
  if (errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    conversion_failure(path, "stoi", marker, index, "is out of range", text);
  }
  return static_cast<std::int32_t>(value);
}

// Reads an element as strtod does in the classic locale.
double to_double(const std::string& path, const std::vector<std::string>& elements,
                 std::size_t index, const char* marker) {
  const std::string& text = element_or_empty(elements, index);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) conversion_failure(path, "stod", marker, index, "holds no number", text);
  if (errno == ERANGE) conversion_failure(path, "stod", marker, index, "is out of range", text);
  return value;
}

std::span<const unsigned char> as_bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Cuts a segment at its commas; the first comma only opens the list, and the data segment
// keeps everything after its fourth comma as one element.
std::vector<std::string> split_segment(std::span<const unsigned char> segment, bool is_data) {
  const char* const begin = reinterpret_cast<const char*>(segment.data());
  const char* const end = begin + segment.size();
  std::vector<std::string> elements;
  // An empty segment may have no storage at all, and memchr must never see a null pointer.
  const char* cursor =
      segment.empty() ? nullptr : static_cast<const char*>(std::memchr(begin, ',', segment.size()));
  if (cursor == nullptr) {
    elements.emplace_back();
    return elements;
  }
  ++cursor;
  const std::size_t separators =
      is_data ? 3 : static_cast<std::size_t>(std::count(cursor, end, ','));
  elements.reserve(separators + 1);
  while (elements.size() < separators) {
    const char* comma =
        static_cast<const char*>(std::memchr(cursor, ',', static_cast<std::size_t>(end - cursor)));
    if (comma == nullptr) break;
    elements.emplace_back(cursor, comma);
    cursor = comma + 1;
  }
  elements.emplace_back(cursor, end);
  return elements;
}

std::uint64_t element_bytes(const std::vector<std::string>& elements) {
  static const std::size_t inline_capacity = std::string().capacity();
  std::uint64_t bytes = elements.capacity() * sizeof(std::string);
  for (const std::string& element : elements) {
    if (element.capacity() > inline_capacity) bytes += element.capacity() + 1;
  }
  return bytes;
}

// What the reader holds now: the file, the segments, the element lists and the values.
std::uint64_t held_bytes(const gronfel::byte_vector& file, const gronfel::marker_map& segments,
                         const gronfel::element_map& elements, const std::vector<double>& values) {
  std::uint64_t held = file.capacity() + memory_model::value_bytes(values.capacity());
  for (const auto& [name, segment] : segments) held += segment.capacity();
  for (const auto& [name, list] : elements) held += element_bytes(list);
  return held;
}

// The shortest text that reads back as the same double.
std::string shortest(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

template <typename value_type>
value_type load_little_endian(const unsigned char* bytes) {
  value_type value;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, bytes, sizeof value);
  } else {
    std::array<unsigned char, sizeof value> reversed;
    for (std::size_t i = 0; i < sizeof value; ++i) reversed[i] = bytes[sizeof value - 1 - i];
    std::memcpy(&value, reversed.data(), sizeof value);
  }
  return value;
}

}  // namespace

gronfel_detail::time_axis gronfel_detail::read_time_axis(const std::string& input_path,
                                                         const std::vector<std::string>& sampl,
                                                         const std::vector<std::string>& minma) {
  return {to_double(input_path, sampl, 2, "sampl marker"),
          to_double(input_path, minma, 11, "minma marker")};
}

gronfel_detail::table_header gronfel_detail::read_table_header(
    const std::vector<std::string>& ename, const std::vector<std::string>& sampl,
    const std::vector<std::string>& punit) {
  return {element_or_empty(ename, 6), element_or_empty(sampl, 5), element_or_empty(punit, 7)};
}

gronfel::gronfel(std::string path) : input_path(std::move(path)) {
  marker_table = {
      {"intro marker", {'|', 'C', 'F'}}, {"fileo marker", {'|', 'C', 'K'}},
      {"vendo marker", {'|', 'N', 'O'}}, {"param marker", {'|', 'C', 'G'}},
      {"sampl marker", {'|', 'C', 'D'}}, {"typei marker", {'|', 'N', 'T'}},
      {"dimen marker", {'|', 'C', 'C'}}, {"datyp marker", {'|', 'C', 'P'}},
      {"punit marker", {'|', 'C', 'R'}}, {"ename marker", {'|', 'C', 'N'}},
      {"minma marker", {'|', 'C', 'b'}}, {data_marker, {'|', 'C', 'S'}},
  };
  const input_descriptor fin{::open(input_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fin.value < 0) system_failure("fin.good() && \"failed to open file\"", input_path, errno);
  read_all(fin.value, input_path, file_bytes);
  input_identity = gronfel_detail::identity_of(fin.value);
}

void gronfel::find_markers() {
  std::vector<const std::string*> names;
  std::vector<const byte_vector*> keys;
  for (const auto& mrk : marker_table) {
    check(mrk.second.size() > 0, input_path,
          "mrk.second.size() > 0 && \"please don't define any empty marker\"");
    names.push_back(&mrk.first);
    keys.push_back(&mrk.second);
  }
  const std::vector<std::size_t> first = first_occurrences(file_bytes, keys);

  std::vector<std::size_t> ends(names.size(), 0);
  std::uint64_t needed = file_bytes.size();
  for (std::size_t slot = 0; slot < names.size(); ++slot) {
    if (first[slot] == not_found) continue;
    ends[slot] = *names[slot] == data_marker ? file_bytes.size() - 1
                                             : ordinary_segment_end(file_bytes, first[slot]);
    needed += ends[slot] - first[slot];
  }
  check_memory(input_path, needed);

  for (std::size_t slot = 0; slot < names.size(); ++slot) {
    if (first[slot] == not_found || segment_bytes.contains(*names[slot])) continue;
    const auto begin = file_bytes.begin() + static_cast<std::ptrdiff_t>(first[slot]);
    segment_bytes.emplace(
        *names[slot],
        byte_vector(begin, begin + static_cast<std::ptrdiff_t>(ends[slot] - first[slot])));
  }
}

void gronfel::split_segments() {
  std::uint64_t held = held_bytes(file_bytes, segment_bytes, segment_elements, sample_values);
  // Read once for the stage: it takes a dozen small files of the proc and cgroup trees.
  const gronfel_detail::memory_limit limit =
      gronfel_detail::applicable_memory_limit(gronfel_detail::checked_memory_sources());
  for (const auto& mrk : marker_table) {
    const byte_vector& segment = segment_bytes[mrk.first];
    if (segment_elements.contains(mrk.first)) continue;
    const bool is_data = mrk.first == data_marker;
    // The data segment has at most four elements; counting its commas would be a pass for nothing.
    const std::uint64_t elements_at_most =
        is_data ? 4
                : static_cast<std::uint64_t>(std::count(segment.begin(), segment.end(), ',')) + 1;
    check_memory(input_path,
                 memory_model::with_report_copy(
                     held, memory_model::element_list_bytes(segment.size(), elements_at_most)),
                 limit);
    const auto& elements =
        segment_elements.emplace(mrk.first, split_segment(segment, is_data)).first->second;
    held += element_bytes(elements);
  }
}

void gronfel::convert_data() { convert_data(std::cout); }

void gronfel::convert_data(std::ostream& type_code_out) {
  const std::span<const unsigned char> datbuf =
      as_bytes(element_or_empty(segment_elements[data_marker], 3));
  const std::vector<std::string>& datyp = segment_elements["datyp marker"];
  const std::int32_t dattype = to_int(input_path, datyp, 4, "datyp marker");
  const std::int32_t typesize = to_int(input_path, datyp, 5, "datyp marker");
  type_code_out << dattype << '\n';

  const std::vector<std::string>& punit = segment_elements["punit marker"];
  const std::int32_t trafo = to_int(input_path, punit, 2, "punit marker");
  const double factor = to_double(input_path, punit, 3, "punit marker");
  const double offset = to_double(input_path, punit, 4, "punit marker");
  if (!((trafo == 0 && factor == 1.0 && offset == 0.0) ||
        (trafo == 1 && factor != 1.0 && offset != 0.0))) {
    fail(input_path,
         "( trafo == 0 && factor == 1.0 && offset == 0.0 ) || ( trafo == 1 && factor != 1.0 && "
         "offset != 0.0 ) (flag " +
             std::to_string(trafo) + ", factor " + shortest(factor) + ", offset " +
             shortest(offset) + ")");
  }
  convert_by_type(dattype, typesize, datbuf, factor, offset);
}

void gronfel::convert_by_type(std::int32_t dattype, std::int32_t typesize,
                              std::span<const unsigned char> datbuf, double factor, double offset) {
  check(dattype > 2 && dattype < 9, input_path, "dattype > 2 && dattype < 9");
  switch (dattype) {
    case 3:
      check(typesize == 16, input_path, "sizeof(unsigned short int)*8 == typesize");
      return convert_data_as_type<std::uint16_t>(datbuf, factor, offset);
    case 4:
      check(typesize == 16, input_path, "sizeof(signed short int)*8 == typesize");
      return convert_data_as_type<std::int16_t>(datbuf, factor, offset);
    case 5:
      check(typesize == 64, input_path, "sizeof(unsigned long int)*8 == typesize");
      return convert_data_as_type<std::uint64_t>(datbuf, factor, offset);
    case 6:
      check(typesize == 64, input_path, "sizeof(signed long int)*8 == typesize");
      return convert_data_as_type<std::int64_t>(datbuf, factor, offset);
    case 7:
      check(typesize == 32, input_path, "sizeof(float)*8 == typesize");
      return convert_data_as_type<float>(datbuf, factor, offset);
    default:
      check(typesize == 64, input_path, "sizeof(double)*8 == typesize");
      return convert_data_as_type<double>(datbuf, factor, offset);
  }
}

template <typename dattype>
void gronfel::convert_data_as_type(std::span<const unsigned char> datbuf, double factor,
                                   double offset) {
  check(datbuf.size() % sizeof(dattype) == 0, input_path,
        "datbuf.size()%sizeof(dattype) == 0 && \"length of buffer is not a multiple of size of "
        "datatype\"");
  const std::size_t count = datbuf.size() / sizeof(dattype);
  check_memory(input_path, memory_model::with_report_copy(
                               held_bytes(file_bytes, segment_bytes, segment_elements, {}),
                               memory_model::value_bytes(sample_values.size() + count)));
  sample_values.reserve(sample_values.size() + count);
  const unsigned char* bytes = datbuf.data();
  for (std::size_t k = 0; k < count; ++k, bytes += sizeof(dattype)) {
    const double decoded = static_cast<double>(load_little_endian<dattype>(bytes));
    sample_values.push_back(decoded * factor + offset);
  }
}

void gronfel::write_data(const std::string& output_path, std::int32_t precision,
                         std::int32_t width) {
  const std::vector<std::string>& sampl = segment_elements["sampl marker"];
  const std::vector<std::string>& minma = segment_elements["minma marker"];
  const std::vector<std::string>& ename = segment_elements["ename marker"];
  const std::vector<std::string>& punit = segment_elements["punit marker"];
  // Converted before the output is touched, so that a bad header leaves the old file intact.
  const gronfel_detail::time_axis axis = gronfel_detail::read_time_axis(input_path, sampl, minma);

  gronfel_detail::output_file file(output_path,
                                   gronfel_detail::identity_if_named(input_path, input_identity));
  const gronfel_detail::table_header header =
      gronfel_detail::read_table_header(ename, sampl, punit);
  gronfel_detail::write_table(file, header, sample_values, axis.step, axis.origin, precision,
                              width);
  file.commit();
}

gronfel::marker_map gronfel::get_marker_table() const { return marker_table; }

gronfel::byte_vector gronfel::get_segment_bytes(const std::string& name) {
  return segment_bytes[name];
}

std::vector<std::string> gronfel::get_segment_elements(const std::string& name) {
  return segment_elements[name];
}

std::vector<double> gronfel::get_sample_values() const { return sample_values; }

void gronfel::remove_temporary_files() noexcept { gronfel_detail::remove_published_temporaries(); }

bool gronfel::tables_in_place() noexcept { return gronfel_detail::outputs_in_place(); }
