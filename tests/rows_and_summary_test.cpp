// A reader fed through a read-at function, the table's rows for a range handed to a sink, and
// the summary: what a front end without files (the page) builds on.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "run_binary.hpp"

namespace {

// Compares a reader that gets its bytes through a callback with the converter, run as a child
// process on the same bytes, and checks the command-line tool that prints summaries. Recordings
// are built in memory; the reader tests open them through the callback, while the converter and
// the tool get them as files in a temporary directory. Two helpers gather a reader's rows into one
// string and its summary into a map, checking the form of each as they go. Each test builds its
// own input, so the tests share no state and need no order.
std::string recording(int code, std::size_t samples) {
  fixture::description desc = fixture::typical(code);
  desc.samples = fixture::generate_samples(code, samples, fixture::signal::damped);
  return fixture::build(desc);
}

// The callback holds a reference to bytes and the raw calls pointer, so both must outlive the
// returned reader. It copies without a bounds check, relying on the reader to stay within the size
// passed to open.
gronfel read_at_reader(const std::string& name, const std::string& bytes, int* calls = nullptr) {
  return gronfel::open(name, bytes.size(),
                       [&bytes, calls](std::uint64_t offset, std::span<unsigned char> out) {
                         if (calls != nullptr) ++*calls;
                         std::copy_n(bytes.data() + offset, out.size(), out.data());
                         return out.size();
                       });
}

// The program's table of the same bytes.
std::string program_table(const std::string& bytes) {
  const fixture::temp_dir dir;
  fixture::write_file(dir.file("in.dat"), bytes);
  const run_binary::outcome result =
      run_binary::run_converter({dir.file("in.dat"), dir.file("out.txt")});
  EXPECT_EQ(result.status, 0) << result.err;
  return fixture::read_file(dir.file("out.txt"));
}

// The pieces are joined, so the result does not depend on where the rows were cut. largest_piece
// is only ever raised, so the caller must set it to 0 first.
std::string rows_of(const gronfel& reader, std::uint64_t first, std::uint64_t count,
                    std::size_t* largest_piece = nullptr) {
  std::string text;
  reader.write_rows(first, count, [&](std::string_view rows) {
    EXPECT_TRUE(!rows.empty() && rows.back() == '\n') << "a piece ends inside a row";
    if (largest_piece != nullptr) *largest_piece = std::max(*largest_piece, rows.size());
    text += rows;
  });
  return text;
}

TEST(rows_to_a_sink, are_the_programs_table_for_every_type_and_range) {
  for (const int code : {3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE(code);
    const std::string bytes = recording(code, 50'000);
    const std::string table = program_table(bytes);
    const gronfel reader = read_at_reader("in.dat", bytes);
    const std::string header = reader.header_lines();
    // The header's length is the base of the row offsets below, so a mismatch ends the test here.
    ASSERT_EQ(table.substr(0, header.size()), header);
    std::size_t largest = 0;
    // At 51 bytes a row the 50'000 rows take 2'550'000 bytes, more than two pieces of 1 MiB can
    // hold, so this also covers the joins between pieces.
    EXPECT_EQ(header + rows_of(reader, 0, 50'000, &largest), table);
    EXPECT_LE(largest, std::size_t{1} << 20);
    // Rows are 51 bytes in this layout; a range starts at its own row.
    EXPECT_EQ(rows_of(reader, 31'000, 7), table.substr(header.size() + 31'000 * 51, 7 * 51));
    // The position just past the last row is a valid start for an empty range.
    EXPECT_EQ(rows_of(reader, 50'000, 0), "");
  }
}

TEST(rows_to_a_sink, refuse_a_range_beyond_the_samples) {
  const std::string bytes = recording(4, 100);
  const gronfel reader = read_at_reader("in.dat", bytes);
  // Row 99 is the last of 100, so the range is refused although its first row exists.
  EXPECT_THROW(rows_of(reader, 99, 2), gronfel_error);
  // An empty range is refused too once it starts past the end: 100 would be accepted, 101 is not.
  EXPECT_THROW(rows_of(reader, 101, 0), gronfel_error);
}

TEST(read_at_source, reads_what_it_needs_not_the_whole_file_at_once) {
  const std::string bytes = recording(7, 300'000);
  int calls = 0;
  const gronfel reader = read_at_reader("in.dat", bytes, &calls);
  EXPECT_EQ(reader.sample_count(), 300'000u);
  std::vector<double> values(10);
  reader.read_values(123'456, values);
  const gronfel whole(
      "in.dat", std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  // The counter runs from open onwards, so it covers the reads made while opening as well as those
  // for the ten values.
  EXPECT_GT(calls, 1);
}

TEST(read_at_source, a_failing_read_ends_in_its_error) {
  const std::string bytes = recording(4, 1000);
  EXPECT_THROW(gronfel::open("in.dat", bytes.size(),
                             [](std::uint64_t, std::span<unsigned char>) -> std::size_t {
                               throw gronfel_error("in.dat: cannot read: the file is gone");
                             }),
               gronfel_error);
  // A source that ends before the size it was given is an input that changed.
  try {
    // Nothing is called on the result, so the error has to come from open itself.
    gronfel::open("in.dat", bytes.size() + 10,
                  [&bytes](std::uint64_t offset, std::span<unsigned char> out) {
                    // The offset is compared first because the subtraction is unsigned and would
                    // wrap to a huge count for an offset past the end.
                    const std::size_t given =
                        offset >= bytes.size() ? 0 : std::min(out.size(), bytes.size() - offset);
                    std::copy_n(bytes.data() + offset, given, out.data());
                    return given;
                  });
    ADD_FAILURE() << "a short source was read as whole";
  } catch (const gronfel_error& error) {
    EXPECT_EQ(std::string(error.what()), "in.dat: the input changed while it was read");
  }
}

// A map loses the order of the fields and would silently drop a repeated name, so the result of
// each emplace is checked: a name may occur only once.
std::map<std::string, std::string> summary_of(const gronfel& reader) {
  std::map<std::string, std::string> fields;
  for (const auto& [name, text] : reader.summary())
    EXPECT_TRUE(fields.emplace(name, text).second) << name;
  return fields;
}

TEST(summary, says_what_the_file_holds) {
  fixture::description desc = fixture::typical(4);
  desc.samples = fixture::generate_samples(4, 2000, fixture::signal::ramp);
  fixture::set_element(desc, "|CN", 6, "Druck Zyl. 1");
  const std::string bytes = fixture::build(desc);
  // The newline in the name must come out as a backslash and an n, which keeps the field on one
  // line.
  const std::map<std::string, std::string> fields = summary_of(read_at_reader("a\nb.dat", bytes));
  const std::map<std::string, std::string> expected_part = {
      {"file", "a\\nb.dat"},
      {"channel", "Druck Zyl. 1"},
      {"element type", "signed 16-bit integer (code 4)"},
      {"samples", "2000"},
      {"warnings", ""},
  };
  // A missing field makes at() throw, which fails the test as well.
  for (const auto& [name, text] : expected_part) EXPECT_EQ(fields.at(name), text) << name;
  for (const char* name : {"time step", "time origin", "duration", "time unit", "value unit",
                           "scaling", "block |CN", "block |CF"}) {
    EXPECT_TRUE(fields.count(name)) << name;
  }
  // The data block gets no field of its own, unlike the other blocks looked up here.
  EXPECT_EQ(fields.count("block |CS"), 0u);
  EXPECT_NE(fields.at("block |CN").find("Druck Zyl. 1"), std::string::npos);
}

TEST(summary, shows_a_cut_short_file_and_text_in_any_encoding) {
  fixture::description desc = fixture::typical(4);
  // The data block runs to the last byte but one: ten whole samples, no closing ';'.
  desc.samples = fixture::generate_samples(4, 10, fixture::signal::ramp) + "x";
  desc.tail = "";
  // The byte fc never occurs in UTF-8, which rules that encoding out for the whole text. The
  // closing pair c3 a9 would be one character in UTF-8, but must now be read as two.
  fixture::set_element(desc, "|CN", 6, "M\xfc\x85ller\t\xc3\xa9");
  const std::map<std::string, std::string> fields =
      summary_of(read_at_reader("in.dat", fixture::build(desc)));
  // Only the start of the warning is checked, so its wording can change freely.
  EXPECT_NE(fields.at("warnings").find("in.dat: warning: "), std::string::npos);
  // Not UTF-8 as a whole, so every byte is Latin-1; its C1 control and tab are escaped.
  EXPECT_NE(fields.at("block |CN").find("M\xc3\xbc\\x85ller\\t\xc3\x83\xc2\xa9"), std::string::npos)
      << fields.at("block |CN");
}

}  // namespace

namespace {

// Puts the tool's path first, as process expects, and blocks until the child has ended. An empty
// list runs the tool without arguments.
run_binary::outcome info(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), GRONFEL_INFO_BINARY);
  return run_binary::process(arguments).wait();
}

TEST(gronfel_info, prints_the_summary_of_each_file_plain_or_as_json) {
  const fixture::temp_dir dir;
  fixture::write_file(dir.file("a.dat"), recording(4, 1000));
  fixture::write_file(dir.file("b.dat"), recording(7, 7));
  const run_binary::outcome plain = info({dir.file("a.dat"), dir.file("b.dat")});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_NE(plain.out.find("channel: Pressure_Cyl1\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("samples: 1000\n"), std::string::npos);
  // A blank line separates the files, and the second one starts with its own file field.
  EXPECT_NE(plain.out.find("\n\nfile: " + dir.file("b.dat") + "\n"), std::string::npos);
  EXPECT_NE(plain.out.find("samples: 7\n"), std::string::npos);
  // This is the first file's duration: 1000 samples times a step of 0.0001 s. Counting the 999
  // gaps between samples would give 0.0999 s instead.
  EXPECT_NE(plain.out.find("duration: 0.1 s\n"), std::string::npos);

  const run_binary::outcome json = info({"--json", dir.file("a.dat")});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out.substr(0, 10), "[{\"file\": ");
  // Numbers are written as JSON strings, just as the summary holds them as text.
  EXPECT_NE(json.out.find("\"samples\": \"1000\", "), std::string::npos) << json.out;
  EXPECT_EQ(json.out.substr(json.out.size() - 3), "}]\n");
}

TEST(gronfel_info, names_a_file_it_cannot_read_and_ends_with_status_1) {
  const fixture::temp_dir dir;
  fixture::write_file(dir.file("a.dat"), recording(4, 10));
  // The missing file comes first, to show that the tool goes on to the readable one and still ends
  // with status 1.
  const run_binary::outcome result = info({"--json", dir.file("missing.dat"), dir.file("a.dat")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "gronfel-info: " + dir.file("missing.dat") +
                            ": fin.good() && \"failed to open file\": No such file or directory\n");
  // In JSON mode the failure is reported twice: on standard error, and as an error field in the
  // output.
  EXPECT_NE(result.out.find("\"error\": \"gronfel: " + dir.file("missing.dat")), std::string::npos);
  EXPECT_NE(result.out.find("\"samples\": \"10\""), std::string::npos) << result.out;
  // Running without any file has a status of its own, distinct from the 1 of a failed read.
  EXPECT_EQ(info({}).status, 2);
}

TEST(gronfel_info, says_when_standard_output_cannot_be_written) {
  struct case_type {
    const char* name;
    // A function rather than a descriptor, because file_descriptor can only be moved and the
    // initializer list of the vector copies its elements. It also opens each output only when its
    // case runs.
    std::function<run_binary::file_descriptor()> standard_output;
  };
  // The pipe's read end closes when the temporary pair is destroyed at the return, leaving a write
  // end that nobody reads.
  const std::vector<case_type> cases = {
      {"full disk", [] { return run_binary::file_descriptor(::open("/dev/full", O_WRONLY)); }},
      {"closed pipe", [] { return std::move(run_binary::make_pipe().write); }},
  };
  const fixture::temp_dir dir;
  fixture::write_file(dir.file("a.dat"), recording(4, 10));
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    // Owns the descriptor until the child has ended; the options below carry only its number.
    const run_binary::file_descriptor out = c.standard_output();
    // A failed open gives -1, which the options would take as a request to capture the output, so
    // the case must stop here.
    ASSERT_GE(out.get(), 0);
    run_binary::options settings;
    settings.stdout_descriptor = out.get();
    // With SIGPIPE at its default the closed pipe would kill the child before it could report
    // anything; ignored, the write fails with an error, as on the full disk.
    settings.ignored_signals = {SIGPIPE};
    const run_binary::outcome result =
        run_binary::process({GRONFEL_INFO_BINARY, dir.file("a.dat")}, settings).wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "gronfel-info: cannot write standard output\n");
  }
}

}  // namespace
