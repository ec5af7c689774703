#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gronfel/gronfel_error.hpp"
#include "gronfel/gronfel_export.hpp"

// Reads one measurement file of the keyed block format and converts its samples into a
// time/value table. One way in and one way out:
//
//   const gronfel reader = gronfel::open("run.dat");  // every check; throws gronfel_error
//   for (const std::string& warning : reader.warnings()) std::cerr << warning << '\n';
//   reader.write_table("run.txt");                   // the converter's own table
//
// A caller that reports between the stages, as the converter does, runs them itself in their
// fixed order, each on what the earlier ones left: constructor, find_markers, split_segments,
// read_element_type, read_channel, convert_data (optional: decodes every value), write_table or
// write_data. The samples go from the input to the table without a copy. The library prints
// nothing; only the inline convert_data() below writes to standard output.
class GRONFEL_EXPORT gronfel {
 public:
  using byte_vector = std::vector<unsigned char>;
  using marker_map = std::map<std::string, byte_vector>;
  using element_map = std::map<std::string, std::vector<std::string>>;
  // A source of the input's bytes at any offset, for a caller without a file to read (a page in
  // the browser): fills `out` with the bytes from `offset` on and returns how many it gave,
  // fewer than out.size() only at the end of the input. Called from several threads at once
  // when values are read or a table written on several threads.
  using read_at_function =
      std::function<std::size_t(std::uint64_t offset, std::span<unsigned char> out)>;
  // Takes the table's text a piece at a time, each piece whole rows and at most 1 MiB.
  using row_sink = std::function<void(std::string_view rows)>;

  // Opens the input and runs every stage up to the channel's checks (find_markers,
  // split_segments, read_element_type, read_channel): throws the first failure as a
  // gronfel_error whose what() is what the converter prints after "gronfel: ". Every call the
  // reader needs afterwards is const. From the file at path; from the caller's bytes, kept alive
  // and unchanged as long as the reader, under a name for the diagnostics; or from a source of
  // `size` bytes.
  static gronfel open(std::string path);
  static gronfel open(std::string name, std::span<const unsigned char> bytes);
  static gronfel open(std::string name, std::uint64_t size, read_at_function read_at);

  // Opens the file at input_path and keeps it open, reading its parts as the stages need them (a
  // pipe, a device or a file of procfs or sysfs is read whole now); throws gronfel_error when it
  // cannot be opened or read.
  explicit gronfel(std::string input_path);
  // Reads the bytes given, which the caller keeps alive and unchanged as long as the reader;
  // input_name stands for the input in the diagnostics.
  gronfel(std::string input_name, std::span<const unsigned char> bytes);
  // Reads the `size` bytes of the source, as open() does.
  gronfel(std::string input_name, std::uint64_t size, read_at_function read_at);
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
  // decoding a sample; afterwards sample_count(), read_values(), write_table() and write_rows()
  // hold.
  void read_channel();
  // Reads the channel parameters, prints the element type code on standard output and decodes
  // every sample into sample_values().
  void convert_data() { convert_data(std::cout); }
  // The same, with the element type code line written to type_code_out instead.
  void convert_data(std::ostream& type_code_out);

  // Writes the converter's table, nine decimals in columns of 25 characters, to the path as the
  // converter does, on `threads` threads (0: the library's choice): an old file there stays as
  // it was until the whole table replaces it. Refuses an output that is the input file, and an
  // input that changed while it was read. After read_channel.
  void write_table(const std::string& output_path, unsigned threads = 0) const;
  // The same through an open descriptor, written where it stands (appending, into a pipe);
  // the descriptor stays open.
  void write_table(int descriptor, unsigned threads = 0) const;
  // The table's two header lines.
  std::string header_lines() const;
  // Rows first .. first + count - 1 of the table (the time of row i is i * time_step() +
  // time_origin()) to sink, in pieces of whole rows of at most 1 MiB each; the cost grows with
  // count, not with first. Throws gronfel_error naming the input for rows beyond the table, an
  // unreadable time step or origin, or an input that changed while it was read.
  void write_rows(std::uint64_t first, std::uint64_t count, const row_sink& sink) const;

  // Writes the table in any layout: width 1 or more selects right-aligned columns, 0 or less a
  // delimited layout. Values are those decoded by convert_data, else read from the samples as
  // they are written (no rows before read_channel).
  void write_data(const std::string& output_path, std::int32_t precision, std::int32_t width);
  // The same on `threads` threads (1: the caller's alone; 0: the library's choice).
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
  // The elements of a block, after split_segments. For an input read as needed (a file, a
  // source) the data element (element 3 of the data block, the sample bytes) is an empty view;
  // the samples are read through read_values() or the copying get_segment_elements().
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
  // Each value is sample * scaling_factor() + scaling_offset(); both throw the stod diagnostic.
  double scaling_factor() const;
  double scaling_offset() const;
  // Whether the input may be cut short, which converts all the same: for a file whose last byte
  // is not the data block's closing ';', or that has no |CS block, the warning the program prints
  // after "gronfel: ", "INPUT: warning: ..." (what is wrong and the number of sample bytes
  // converted); nothing for a whole file. After split_segments.
  std::optional<std::string> incompleteness() const;
  // The run's warnings, each as the converter prints it after "gronfel: " and in its order:
  // the file may be cut short (incompleteness()), then the file holds several channel names
  // before its samples, of which only the first is converted. After split_segments.
  std::vector<std::string> warnings() const;
  // What the file holds, in words, under fixed names: file, channel, element type, samples,
  // time step, time origin, duration, time unit, value unit, scaling, warnings (those of
  // warnings(), one a line; empty without), then "block |XX" with each header block's text
  // (UTF-8, else read as Latin-1; control bytes escaped as the diagnostics escape names). After
  // read_channel; throws the stod diagnostic for a time step or origin that is no number.
  std::vector<std::pair<std::string, std::string>> summary() const;
  // The values convert_data decoded.
  std::span<const double> sample_values() const;
  // Decodes and scales samples first .. first + out.size() - 1 straight into out, on `threads`
  // threads (0: the library's choice). After read_channel; throws gronfel_error naming the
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
  const std::string& input_name() const;

  // Accessors hand out copies, read from the input where the reader holds only a view; the two
  // per-name lookups insert an empty entry for a new name, which the stage that would fill it
  // keeps.
  marker_map get_marker_table() const;
  byte_vector get_segment_bytes(const std::string& name);
  std::vector<std::string> get_segment_elements(const std::string& name);
  std::vector<double> get_sample_values() const;

 private:
  struct reader_state;

  void decode_values();

  std::unique_ptr<reader_state> state;
};
