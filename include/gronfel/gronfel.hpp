#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gronfel/gronfel_error.hpp"
#include "gronfel/gronfel_export.hpp"

namespace gronfel_detail {
class sample_reader;
struct reader_state;
struct element_position;
}  // namespace gronfel_detail

// Reads one measurement file of the keyed block format and converts its samples into a
// time/value table. The stages run in a fixed order, each on what the earlier ones left:
// constructor (open), find_markers, split_segments, read_element_type, read_channel,
// convert_data (optional: decodes every value), write_data. The samples go from the input to the
// table without a copy: input bytes -> the data element's byte range -> samples() -> write_data.
class GRONFEL_EXPORT gronfel {
 public:
  using byte_vector = std::vector<unsigned char>;
  using marker_map = std::map<std::string, byte_vector>;
  using element_map = std::map<std::string, std::vector<std::string>>;

  // Opens the file at input_path and keeps it open, reading its parts as the stages need them (a
  // pipe or device is read whole now); throws gronfel_error when it cannot be opened or read.
  explicit gronfel(std::string input_path);
  // Reads the bytes given, which the caller keeps alive and unchanged as long as the reader;
  // input_name stands for the input in the diagnostics.
  gronfel(std::string input_name, std::span<const unsigned char> bytes);
  gronfel(gronfel&&) noexcept;
  gronfel& operator=(gronfel&&) noexcept;
  ~gronfel();

  // Finds, per marker, the block at the first occurrence of its key.
  void find_markers();
  // Cuts every block into its comma-separated elements.
  void split_segments();
  // Reads the element type code and size; returns the code, for the caller to report.
  std::int32_t read_element_type();
  // Reads and checks the scaling, the element type and the length of the sample bytes, without
  // decoding a sample; afterwards sample_count(), read_values() and samples() hold.
  void read_channel();
  // Reads the channel parameters, prints the element type code on standard output and decodes
  // every sample into sample_values().
  void convert_data();
  // The same, with the element type code line written to type_code_out instead.
  void convert_data(std::ostream& type_code_out);
  // Writes the table; width 1 or more selects right-aligned columns, 0 or less a delimited layout.
  // Refuses an output that is the input file, and an input that changed while it was read.
  // Values are those decoded by convert_data, else read from the samples as they are written
  // (no rows before read_channel).
  void write_data(const std::string& output_path, std::int32_t precision, std::int32_t width);
  // The same on `threads` threads (1: the caller's alone; 0: as many as the run may use).
  void write_data(const std::string& output_path, std::int32_t precision, std::int32_t width,
                  unsigned threads);

  // Removes the named temporary files of tables still being written. Async-signal-safe, for a
  // program's handler of termination signals; the library installs no handler of its own.
  static void remove_temporary_files() noexcept;
  // Whether the tables this process wrote are all in place under their names: a handler of
  // termination signals may then end the run as a success. Async-signal-safe.
  static bool tables_in_place() noexcept;

  // Views, valid as long as the reader. Names outside the marker table have empty results.
  // The bytes of a block in memory. For a file input the data block is not held: its view holds
  // the block's first bytes only, everything before its samples and at least the first 512
  // bytes (segment_size() gives the whole size); the copying get_segment_bytes() reads it all.
  std::span<const unsigned char> segment(std::string_view name) const;
  std::uint64_t segment_size(std::string_view name) const;
  // The elements of a block, after split_segments. For a file input the data element (element 3
  // of the data block, the sample bytes) is an empty view; the samples are read through
  // read_values(), samples() or the copying get_segment_elements().
  std::span<const std::string_view> elements(std::string_view name) const;
  // The number of samples, after read_channel; 0 before.
  std::uint64_t sample_count() const;
  // The element type code (element 4 of "datyp marker"); throws the stoi diagnostic.
  std::int32_t type_code() const;
  // The table's header texts, empty where missing.
  std::string_view channel_name() const;
  std::string_view time_unit() const;
  std::string_view value_unit() const;
  // Row i of the table is at time i * time_step() + time_origin(); both throw the stod diagnostic.
  double time_step() const;
  double time_origin() const;
  // Whether the input may be cut short, which converts all the same: for a file whose last byte
  // is not the data block's closing ';', or that has no |CS block, the warning the program prints
  // after "gronfel: ", "INPUT: warning: ..." (what is wrong and the number of sample bytes
  // converted); nothing for a whole file. After split_segments.
  std::optional<std::string> incompleteness() const;
  // The values convert_data decoded.
  std::span<const double> sample_values() const;
  // Decodes and scales samples first .. first + out.size() - 1 straight into out, on `threads`
  // threads (0: all this process may use). After read_channel; throws gronfel_error naming the
  // input for a range beyond sample_count() or an input that changed while it was read.
  void read_values(std::uint64_t first, std::span<double> out, unsigned threads = 1) const;
  // Writes the times of rows first .. first + out.size() - 1 of the table, i * time_step() +
  // time_origin() as write_data computes them, into out, on `threads` threads as read_values.
  // Throws as read_values for a range beyond sample_count(), and the diagnostic of the time step
  // or origin.
  void read_times(std::uint64_t first, std::span<double> out, unsigned threads = 1) const;
  // Throws the out-of-memory gronfel_error naming the input when `count` more values (8 bytes
  // each) would pass the memory that applies, where the kernel would kill the process instead:
  // for a caller about to make room for read_values().
  void check_room_for_values(std::uint64_t count) const;
  // The samples as the table writer reads them, a chunk at a time; none before read_channel.
  const gronfel_detail::sample_reader& samples() const;
  const std::string& input_name() const;

  // Accessors hand out copies, read from the input where the reader holds only a view; the two
  // per-name lookups insert an empty entry for a new name, which the stage that would fill it
  // keeps.
  marker_map get_marker_table() const;
  byte_vector get_segment_bytes(const std::string& name);
  std::vector<std::string> get_segment_elements(const std::string& name);
  std::vector<double> get_sample_values() const;

 private:
  std::string_view element_text(std::size_t slot, std::size_t index) const;
  // Why the file lacks the element, in plain words; empty when it has it.
  std::string missing_text(gronfel_detail::element_position at) const;
  std::optional<unsigned char> last_byte() const;
  void touch_elements(std::size_t slot);
  void decode_values();

  std::string input_path;
  std::unique_ptr<gronfel_detail::reader_state> state;
};
