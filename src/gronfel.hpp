#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gronfel_error.hpp"
#include "gronfel_export.hpp"

// Reads one measurement file of the keyed block format and converts its samples into a
// time/value table. The stages run in a fixed order, each on what the earlier ones left:
// constructor (load), find_markers, split_segments, convert_data, write_data.
class GRONFEL_EXPORT gronfel {
 public:
  using byte_vector = std::vector<unsigned char>;
  using marker_map = std::map<std::string, byte_vector>;
  using element_map = std::map<std::string, std::vector<std::string>>;

  // Loads the whole file at input_path; throws gronfel_error when it cannot be opened or read.
  explicit gronfel(std::string input_path);

  // Stores, per marker, the segment at the first occurrence of its key.
  void find_markers();
  // Cuts every segment into its comma-separated elements.
  void split_segments();
  // Reads the channel parameters, prints the element type code on standard output and decodes
  // the samples.
  void convert_data();
  // The same, with the element type code line written to type_code_out instead.
  void convert_data(std::ostream& type_code_out);
  // Writes the table; width 1 or more selects right-aligned columns, 0 or less a delimited layout.
  // Refuses an output that is the input file.
  void write_data(const std::string& output_path, std::int32_t precision, std::int32_t width);

  // Removes the named temporary files of tables still being written. Async-signal-safe, for a
  // program's handler of termination signals; the library installs no handler of its own.
  static void remove_temporary_files() noexcept;
  // Whether the tables this process wrote are all in place under their names: a handler of
  // termination signals may then end the run as a success. Async-signal-safe.
  static bool tables_in_place() noexcept;

  // Accessors hand out copies; the two per-name lookups insert an empty entry for a new name.
  marker_map get_marker_table() const;
  byte_vector get_segment_bytes(const std::string& name);
  std::vector<std::string> get_segment_elements(const std::string& name);
  std::vector<double> get_sample_values() const;

 private:
  template <typename dattype>
  void convert_data_as_type(std::span<const unsigned char> datbuf, double factor, double offset);
  void convert_by_type(std::int32_t dattype, std::int32_t typesize,
                       std::span<const unsigned char> datbuf, double factor, double offset);

  std::string input_path;
  // Device and inode of the file read.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> input_identity;
  byte_vector file_bytes;
  marker_map marker_table;
  marker_map segment_bytes;
  element_map segment_elements;
  std::vector<double> sample_values;
};
