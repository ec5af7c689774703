// One way in and one way out: open() from a path, bytes or a caller's source, with the
// converter's diagnostics and warnings; the converter's table to a path or a descriptor; rows of
// a range to a caller's sink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "run_binary.hpp"
#include "test_support.hpp"

namespace {

using test_support::typical_description;
using test_support::typical_file;
using test_support::typical_table;

// The span borrows the string's bytes without copying them, so the string has to outlive it. The
// tests therefore keep the bytes in a named variable and do not pass a temporary.
std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A caller's source over the bytes that gives at most `most` bytes a call and counts the bytes
// it gave.
struct counting_source {
  // A reference, not a copy: the string has to live as long as any copy of the source is called.
  const std::string& bytes;
  std::size_t most = SIZE_MAX;
  // Copies of the source share one counter, so a test can see through its own object what another
  // copy gave. It is atomic so that calls from several threads lose no count.
  std::shared_ptr<std::atomic<std::uint64_t>> given =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  std::size_t operator()(std::uint64_t offset, std::span<unsigned char> out) const {
    // This comes before the subtraction below, which would wrap to a huge count for an offset past
    // the end. A return of 0 means there is nothing more.
    if (offset >= bytes.size()) return 0;
    // The least of the room offered, the cap and what is left: with 10 bytes, offset 8, room for 4
    // and a cap of 7, the call gives 2. A short count is no failure; the caller has to ask again
    // for the rest.
    const std::size_t count =
        std::min({out.size(), most, static_cast<std::size_t>(bytes.size() - offset)});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), count, out.begin());
    *given += count;
    return count;
  }
};

// The recording in a file of its own, for open() and the program alike.
struct recording_file {
  explicit recording_file(const std::string& bytes, const std::string& name = "in.dat")
      : path(dir.file(name)) {
    fixture::write_file(path, bytes);
  }
  // Declared before `path`, since members are initialised in this order and `path` is built from
  // it. The tests put their output files here too.
  fixture::temp_dir dir;
  std::string path;
};

// Type code 4 takes two bytes a sample, so 70'000 samples are 140'000 bytes of data. Tests that
// count bytes rely on this.
std::string recording(std::size_t samples) {
  fixture::description desc = fixture::typical(4);
  desc.samples = fixture::generate_samples(4, samples, fixture::signal::damped);
  return fixture::build(desc);
}

// The program's table of the recording.
std::string program_table(const recording_file& file) {
  const std::string output = file.dir.file("program.txt");
  const run_binary::outcome result = run_binary::run_converter({file.path, output});
  // An EXPECT, because an ASSERT returns without a value and does not compile in a function that
  // returns a string. After a failed run the calling test goes on with whatever the output file
  // holds.
  EXPECT_EQ(result.status, 0) << result.err;
  return fixture::read_file(output);
}

// Lines first .. first + count - 1 of a text.
std::string lines_of(const std::string& text, std::size_t first, std::size_t count) {
  std::size_t begin = 0;
  for (std::size_t line = 0; line < first; ++line) begin = text.find('\n', begin) + 1;
  std::size_t end = begin;
  for (std::size_t line = 0; line < count; ++line) end = text.find('\n', end) + 1;
  return text.substr(begin, end - begin);
}

// The program's table is the reference for all five readers, so the ways of opening are checked
// against the program and thereby against each other.
TEST(open, reads_a_path_bytes_and_a_source_that_gives_a_few_bytes_a_call_alike) {
  const std::string bytes = recording(70'000);
  const recording_file file(bytes);
  const std::string table = program_table(file);
  std::vector<gronfel> readers;
  readers.push_back(gronfel::open(file.path));
  // Given the file's path as its name although the bytes come from memory, so that input_name()
  // can be expected to be the same for every reader.
  readers.push_back(gronfel::open(file.path, bytes_of(bytes)));
  // Caps far below the size of the data make the reader go on after short reads; with a cap of 1,
  // each call yields a single byte.
  for (const std::size_t most : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    readers.push_back(gronfel::open(file.path, bytes.size(), counting_source{bytes, most}));
  }
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(i);
    const gronfel& reader = readers[i];
    EXPECT_EQ(reader.input_name(), file.path);
    EXPECT_EQ(reader.sample_count(), 70'000u);
    EXPECT_EQ(reader.channel_name(), "Pressure_Cyl1");
    EXPECT_EQ(reader.elements("datyp marker")[4], "4");
    const std::string output = file.dir.file("out" + std::to_string(i) + ".txt");
    reader.write_table(output, 2);
    EXPECT_EQ(fixture::read_file(output), table);
  }
}

// The first failure of any stage before the table, as the program prints it after "gronfel: ".
TEST(open, throws_the_diagnostic_the_program_prints) {
  // Each case spoils one thing in a good recording. The program's own output supplies the expected
  // text, so no wording is repeated here and the library and the program cannot drift apart.
  struct case_type {
    std::string name;
    std::function<void(fixture::description&)> change;
  };
  const std::vector<case_type> cases = {
      {"a type code that is no number", [](auto& d) { fixture::set_element(d, "|CP", 4, "x"); }},
      {"an unknown type code", [](auto& d) { fixture::set_element(d, "|CP", 4, "9"); }},
      {"a width the type code does not have",
       [](auto& d) { fixture::set_element(d, "|CP", 5, "32"); }},
      {"a factor that is no number", [](auto& d) { fixture::set_element(d, "|CR", 3, "f"); }},
      {"a scaling flag without its scaling",
       [](auto& d) { fixture::set_element(d, "|CR", 2, "0"); }},
      {"sample bytes that are no whole samples", [](auto& d) { d.samples.resize(7); }},
      {"no |CP block", [](auto& d) { fixture::remove_block(d, "|CP"); }},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::description desc = typical_description();
    c.change(desc);
    const std::string bytes = fixture::build(desc);
    const recording_file file(bytes);
    const run_binary::outcome program = run_binary::run_converter({file.path, file.dir.file("o")});
    // These are ASSERTs because the cut below needs the prefix to be there: on a shorter text, the
    // subtraction in its length could wrap.
    ASSERT_EQ(program.status, 1);
    ASSERT_TRUE(program.err.starts_with("gronfel: " + file.path + ": ")) << program.err;
    // Drops the 9 characters of "gronfel: " in front and the line end behind, 10 in all: "gronfel:
    // a: b\n" has 14 characters and leaves the 4 of "a: b".
    const std::string diagnostic = program.err.substr(9, program.err.size() - 10);
    EXPECT_TRUE(test_support::fails_with([&] { gronfel::open(file.path); }, diagnostic));
    EXPECT_TRUE(
        test_support::fails_with([&] { gronfel::open(file.path, bytes_of(bytes)); }, diagnostic));
    // All three ways in are given the same name, since the diagnostic begins with it and is
    // compared as a whole.
    EXPECT_TRUE(test_support::fails_with(
        [&] { gronfel::open(file.path, bytes.size(), counting_source{bytes}); }, diagnostic));
  }
  const fixture::temp_dir dir;
  EXPECT_TRUE(test_support::fails_with(
      [&] { gronfel::open(dir.file("missing.dat")); },
      dir.file("missing.dat") +
          ": fin.good() && \"failed to open file\": No such file or directory",
      dir.file("missing.dat"), ENOENT));
}

// A source that ends before the size it was opened with changed under the reader; one that
// fails passes its own failure on.
TEST(open, a_failing_source_ends_in_a_diagnostic_or_its_own_failure) {
  // More than the scan's first read, which the header fills.
  const std::string bytes = recording(100'000);
  const std::string changed = "/memory/in.dat: the input changed while it was read";
  // Makes a source that stops at `end` whatever size open() was told. With an end of 100, a read
  // of 4096 bytes at offset 0 gets 100 bytes and the next, at 100, gets 0. `end` is captured by
  // value because the inner function outlives this call; `bytes` is borrowed from the test.
  const auto ends_at = [&bytes](std::uint64_t end) {
    return [&bytes, end](std::uint64_t offset, std::span<unsigned char> out) -> std::size_t {
      if (offset >= end) return 0;
      return counting_source{bytes}(offset,
                                    out.first(std::min<std::size_t>(out.size(), end - offset)));
    };
  };
  EXPECT_TRUE(test_support::fails_with(
      [&] { gronfel::open("/memory/in.dat", bytes.size(), ends_at(100)); }, changed));
  // The header reads, the samples do not: a source shorter than it said, or cut short.
  const gronfel longer = gronfel::open("/memory/in.dat", bytes.size() + 10, counting_source{bytes});
  // The last 200 bytes are missing, though the size still includes them. Opening succeeds, and the
  // gap shows only when the samples are read.
  const gronfel cut = gronfel::open("/memory/in.dat", bytes.size(), ends_at(bytes.size() - 200));
  for (const gronfel* reader : {&longer, &cut}) {
    std::vector<double> values(reader->sample_count());
    EXPECT_TRUE(test_support::fails_with([&] { reader->read_values(0, values); }, changed));
    const fixture::temp_dir dir;
    EXPECT_TRUE(
        test_support::fails_with([&] { reader->write_table(dir.file("out.txt")); }, changed));
    // A table that fails must leave nothing behind, neither a partial output nor a temporary file.
    // The folder is new for each reader, so whatever is found in it comes from this call.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }

  // The return type is spelled out because the body only throws, and it would otherwise be deduced
  // as void.
  const auto throwing = [](std::uint64_t, std::span<unsigned char>) -> std::size_t {
    throw std::runtime_error("the page's read failed");
  };
  try {
    gronfel::open("/memory/in.dat", bytes.size(), throwing);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& error) {
    // The whole text is compared, so an input name put in front of it, as the reader's own
    // diagnostics have, would fail the test.
    EXPECT_STREQ(error.what(), "the page's read failed");
  }
}

// The run's warnings, from the library and the program alike: a file cut short, then a file that
// names several channels before its samples (counted from the bytes of their key up to the first
// |CS; bytes after it are samples).
TEST(warnings, list_what_the_program_prints_after_the_table) {
  struct case_type {
    std::string name;
    std::function<void(fixture::description&)> change;
    std::vector<std::string> warnings;  // after "INPUT: warning: "
    std::string file_name = "in.dat";
  };
  // `count` includes the first name, so a case that adds one block expects channels(2, ...).
  const auto channels = [](int count, const std::string& name) {
    return "the file holds " + std::to_string(count) +
           " channel names before its samples; only the first, " + name + ", is converted";
  };
  // Returns the change itself, with `more` copied into it, because it runs only later, in the loop
  // over the cases. The added blocks go behind those present, so Pressure_Cyl1 stays the first
  // name.
  const auto more_channels = [](int more) {
    return [more](fixture::description& desc) {
      for (int i = 0; i < more; ++i) desc.blocks.push_back("|CN,1,@len,0,0,0,6,Second,0,");
    };
  };
  // Element 6 of |CN is the name and element 7 another text, so "a|CNb" there raises the count to
  // 2 while the name shown stays the same. An empty or escaped name appears only in the warning
  // about several channels, which is why those cases add a second block.
  const std::vector<case_type> cases = {
      {"no channel name", [](auto& d) { fixture::remove_block(d, "|CN"); }, {}},
      {"one channel name", [](auto&) {}, {}},
      {"two", more_channels(1), {channels(2, "Pressure_Cyl1")}},
      {"three", more_channels(2), {channels(3, "Pressure_Cyl1")}},
      {"the key inside a block's text counts too",
       [](auto& d) { fixture::set_element(d, "|CN", 7, "a|CNb"); },
       {channels(2, "Pressure_Cyl1")}},
      {"keys among the samples do not count", [](auto& d) { d.samples = "|CN,|CN,|CN;"; }, {}},
      {"an empty first name",
       [&](auto& d) {
         fixture::set_element(d, "|CN", 6, "");
         more_channels(1)(d);
       },
       {channels(2, "\"\"")}},
      {"a name escaped as file names are",
       [&](auto& d) {
         fixture::set_element(d, "|CN", 6, "Cyl\t1\x1b[0m");
         more_channels(1)(d);
       },
       {channels(2, "Cyl\\t1\\x1b[0m")}},
      {"cut short, then several channels",
       [&](auto& d) {
         // Seven bytes are three whole samples and one odd byte. With the tail in place this is an
         // error, as in the test of the diagnostics; without the closing ';' the file counts as
         // cut short, the odd byte is dropped and 6 bytes are converted with a warning.
         d.samples.resize(7);
         d.tail.clear();
         more_channels(1)(d);
       },
       {"the file does not end with the |CS block's ';' (its last byte is 0x8c): it may be cut "
        "short; 6 sample bytes converted",
        channels(2, "Pressure_Cyl1")}},
      {"the input's name escaped", more_channels(1), {channels(2, "Pressure_Cyl1")}, "in\nput.dat"},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::description desc = typical_description();
    c.change(desc);
    const recording_file file(fixture::build(desc), c.file_name);
    // The test's folder names hold no byte a diagnostic escapes.
    std::string shown = file.path;
    // Only one case has a line end in its file name, and just one of them, so a single replacement
    // gives the name as it is shown: a backslash and an n.
    if (const std::size_t line_end = shown.find('\n'); line_end != std::string::npos) {
      shown.replace(line_end, 1, "\\n");
    }
    std::vector<std::string> expected;
    std::string lines;
    for (const std::string& warning : c.warnings) {
      // The library gives the warning without a prefix or line end; the program prints the same
      // text after "gronfel: ", one to a line. Both expectations grow from the same string, in the
      // order of the case.
      expected.push_back(shown + ": warning: " + warning);
      lines += "gronfel: " + expected.back() + "\n";
    }
    EXPECT_EQ(gronfel::open(file.path).warnings(), expected);
    const run_binary::outcome program = run_binary::run_converter({file.path, file.dir.file("o")});
    // Warnings do not change the exit status. Where a case lists none, `lines` is empty, so the
    // program must print nothing at all.
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.err, lines);
  }
}

TEST(write_table, writes_the_programs_table_on_any_number_of_threads) {
  const recording_file file(recording(150'000));
  const std::string table = program_table(file);
  const gronfel reader = gronfel::open(file.path);
  for (const unsigned threads : {0u, 1u, 3u}) {
    SCOPED_TRACE(threads);
    const std::string output = file.dir.file("out.txt");
    // Written anew in each round. Otherwise the second round would find the correct table of the
    // first, and a call that wrote nothing would pass.
    fixture::write_file(output, "an older table\n");
    reader.write_table(output, threads);
    EXPECT_EQ(fixture::read_file(output), table);
  }
}

// A descriptor is written where it stands and stays open for its owner.
TEST(write_table, writes_through_a_descriptor_and_leaves_it_open) {
  const recording_file file(typical_file());
  const gronfel reader = gronfel::open(file.path);
  const std::string output = file.dir.file("out.txt");
  fixture::write_file(output, "before\n");
  // Opened without O_TRUNC and with O_APPEND, so "before" stays and everything goes behind it.
  const int descriptor = ::open(output.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  reader.write_table(descriptor, 2);
  // The test's own write succeeds only if the descriptor is still open, and its place in the file
  // shows that the table was complete by then.
  EXPECT_EQ(::write(descriptor, "after\n", 6), 6);
  ::close(descriptor);
  EXPECT_EQ(fixture::read_file(output), "before\n" + typical_table + "after\n");

  const int read_only = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  // A descriptor has no path of its own, so diagnostics name it as /dev/fd/N. Writing to one
  // opened only for reading gives EBADF.
  EXPECT_TRUE(test_support::fails_with(
      [&] { reader.write_table(read_only); },
      "cannot write '/dev/fd/" + std::to_string(read_only) + "': Bad file descriptor",
      "/dev/fd/" + std::to_string(read_only), EBADF));
  ::close(read_only);
  // The recording itself, opened for appending under a new descriptor. The call has to notice that
  // it is the input although no path is given, and refuse before it writes; the comparison at the
  // end shows that no byte was added.
  const int input = ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(input, 0);
  EXPECT_TRUE(test_support::fails_with(
      [&] { reader.write_table(input); },
      "cannot write '/dev/fd/" + std::to_string(input) + "': it is the input file"));
  ::close(input);
  EXPECT_EQ(fixture::read_file(file.path), typical_file());
}

// Whatever the range, the rows are the program's table's rows, handed over in pieces of whole
// rows of at most 1 MiB.
TEST(write_rows, hands_the_programs_rows_of_a_range_in_pieces_of_whole_rows) {
  constexpr std::size_t rows = 100'000;
  const recording_file file(recording(rows));
  const std::string table = program_table(file);
  const gronfel reader = gronfel::open(file.path);
  EXPECT_EQ(reader.header_lines(), lines_of(table, 0, 2));
  struct range {
    std::uint64_t first;
    std::uint64_t count;
  };
  // The whole table, a stretch in the middle, the last row and the first one, then two empty
  // ranges. {rows, 0} begins right behind the last row and is still allowed.
  for (const range r : {range{0, rows}, range{40'000, 30'001}, range{rows - 1, 1}, range{0, 1},
                        range{777, 0}, range{rows, 0}}) {
    SCOPED_TRACE(std::to_string(r.first) + " + " + std::to_string(r.count));
    std::string text;
    std::size_t pieces = 0;
    reader.write_rows(r.first, r.count, [&](std::string_view piece) {
      ++pieces;
      EXPECT_LE(piece.size(), std::size_t{1} << 20);
      // This also rules out empty pieces, since an empty text does not end with a line end.
      EXPECT_TRUE(piece.ends_with('\n'));
      text += piece;
    });
    EXPECT_EQ(text, lines_of(table, 2 + r.first, r.count));
    // About 5 MB of rows take several pieces; no rows take none.
    EXPECT_EQ(pieces == 0, r.count == 0);
    if (r.count == rows) {
      // About 5 MB in pieces of at most 1 MiB, or 1'048'576 bytes, comes to some 4.8, so no fewer
      // than 5 will do.
      EXPECT_GE(pieces, 5u);
    }
  }
}

TEST(write_rows, reads_only_the_samples_of_its_rows) {
  const std::string bytes = recording(200'000);
  // Kept in a variable so that its counter can be reset and read here while the reader calls the
  // source.
  const counting_source source{bytes};
  const gronfel reader = gronfel::open("/memory/in.dat", bytes.size(), source);
  // The first ten rows and the last ten, 199'990 to 199'999. The counter is set to 0 in each round
  // because opening has already read from the source.
  for (const std::uint64_t first : {std::uint64_t{0}, std::uint64_t{199'990}}) {
    *source.given = 0;
    reader.write_rows(first, 10, [](std::string_view) {});
    // Exactly 20 bytes, two for each of the ten samples: a read of the header or of neighbouring
    // samples would show in the count.
    EXPECT_EQ(*source.given, 10u * 2) << first;
  }
}

TEST(write_rows, refuses_rows_beyond_the_table_and_a_bad_time_axis) {
  const std::string bytes = typical_file();
  const gronfel reader = gronfel::open("/memory/in.dat", bytes_of(bytes));
  // Fails the test if it is called at all: a refused range must be refused before any row is
  // handed over.
  const auto none = [](std::string_view) { ADD_FAILURE() << "a piece"; };
  EXPECT_TRUE(test_support::fails_with([&] { reader.write_rows(3, 3, none); },
                                       "/memory/in.dat: rows 3 to 6 are not among the 5 rows of "
                                       "its table"));
  // No rows are asked for, yet the start lies beyond the end: on a table of 5 rows, a first of 5
  // is the last one allowed, even with a count of 0.
  EXPECT_TRUE(test_support::fails_with([&] { reader.write_rows(6, 0, none); },
                                       "/memory/in.dat: rows 6 to 6 are not among the 5 rows of "
                                       "its table"));
  // The end, 1 + UINT64_MAX, wraps to 0, as the message shows. A check that only compared this sum
  // with the number of rows would let the range through.
  EXPECT_TRUE(test_support::fails_with(
      [&] { reader.write_rows(1, UINT64_MAX, none); },
      "/memory/in.dat: rows 1 to 0 are not among the 5 rows of its table"));
  fixture::description desc = typical_description();
  fixture::set_element(desc, "|CD", 2, "step");
  // Kept in a variable of its own because the reader is opened on a view of these bytes.
  const std::string bad_step = fixture::build(desc);
  EXPECT_TRUE(test_support::fails_with(
      [&] { gronfel::open("/memory/in.dat", bytes_of(bad_step)).write_rows(0, 1, none); },
      "/memory/in.dat: stod: element 2 of \"sampl marker\" holds no number: \"step\" (|CD element "
      "2, the time step)"));
}

}  // namespace
