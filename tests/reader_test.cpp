// The reader object: loading the input file, the marker table and the accessors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "reader_of.hpp"
#include "test_support.hpp"
#include "unprivileged.hpp"
#include "wait_limit.hpp"

namespace {

using namespace stage_test;
using namespace std::string_literals;
using test_support::fails_with;

// Every byte value once, then a CR LF pair, behind the data key: the data segment is the
// whole file but its last byte, so it shows whether loading changed or dropped anything.
std::string every_byte_file() {
  // The head takes ten bytes, the 256 values follow and five bytes close the block: 271 in all, of
  // which the scan must hand back 270.
  std::string bytes = "|CS,1,2,1,";
  // The counter is an int because an eight-bit one would wrap from 255 to 0 and never end the
  // loop. Value 59 is ';' and 124 is '|', so the samples hold bytes that have a meaning elsewhere
  // in the file.
  for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  return bytes + "\r\n\r\n;";
}

TEST(construction, fails_when_the_file_cannot_be_opened) {
  fixture::temp_dir dir;
  // The file keeps its normal mode in this test. It serves as a path component that is no
  // directory, which makes locked.dat/x.dat fail with ENOTDIR.
  const std::string unreadable = dir.file("locked.dat");
  fixture::write_file(unreadable, "|CF,1;");

  // This text stands between the path and the reason, so for the empty name the whole message
  // begins with the colon.
  const std::string check = ": fin.good() && \"failed to open file\": ";
  const std::vector<std::pair<std::string, int>> cases = {
      {dir.file("missing.dat"), ENOENT},
      {""s, ENOENT},
      {dir.file("no/such/dir/x.dat"), ENOENT},
      {dir.file("locked.dat/x.dat"), ENOTDIR},
  };
  for (const auto& [path, error_number] : cases) {
    // The lambda captures this plain reference because not every compiler accepts a structured
    // binding in a capture.
    const std::string& input = path;
    EXPECT_TRUE(fails_with([&] { gronfel reader(input); },
                           path + check + std::strerror(error_number), path, error_number));
  }
}

// what() keeps every diagnostic on one line; file_name() gives the name as it was given.
TEST(construction, a_name_that_would_break_the_line_is_escaped_in_what_alone) {
  fixture::temp_dir dir;
  // The hex escape ends at '[', which is no hex digit, so the name holds a line feed, the byte
  // 0x1b and then the plain characters [0m.
  const std::string path = dir.file("cut\nshort\x1b[0m.dat");
  // In the message the line feed has become two characters and the byte 0x1b four, while the name
  // expected beside it keeps the raw bytes.
  EXPECT_TRUE(fails_with([&] { gronfel reader(path); },
                         dir.file("cut\\nshort\\x1b[0m.dat") +
                             ": fin.good() && \"failed to open file\": " + std::strerror(ENOENT),
                         path, ENOENT));
}

TEST(construction, fails_when_the_file_may_not_be_read) {
  // Mode bits do not stop root from reading, so as root the test hands over to the helper and runs
  // none of the steps below itself.
  if (::geteuid() == 0) return test_support::rerun_unprivileged();
  fixture::temp_dir dir;
  const std::string unreadable = dir.file("locked.dat");
  fixture::write_file(unreadable, "|CF,1;");
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  // A user other than root can still hold a capability that overrides the mode, hence this probe
  // after the chmod. Such a run is skipped and not failed.
  if (::access(unreadable.c_str(), R_OK) == 0) {
    GTEST_SKIP() << "this user reads a file of mode 000 all the same";
  }
  EXPECT_TRUE(
      fails_with([&] { gronfel reader(unreadable); },
                 unreadable + ": fin.good() && \"failed to open file\": " + std::strerror(EACCES),
                 unreadable, EACCES));
}

TEST(construction, fails_on_a_directory_naming_the_path_and_reason) {
  fixture::temp_dir dir;
  const std::string path = dir.path().string();
  // On Linux a directory opens for reading and only the read itself fails, with EISDIR, so the
  // expected text speaks of reading and not of opening.
  EXPECT_TRUE(fails_with([&] { gronfel reader(path); }, path + ": cannot read: Is a directory",
                         path, EISDIR));
}

TEST(construction, an_empty_file_loads_and_holds_no_segment) {
  gronfel reader = reader_of("");
  // The table has its twelve keys before any stage runs and whatever the input holds.
  EXPECT_EQ(reader.get_marker_table().size(), 12u);
  // The scan has to accept zero bytes without throwing, and afterwards no name may have gained a
  // segment.
  reader.find_markers();
  for (const std::string& name : marker_names) {
    EXPECT_TRUE(reader.get_segment_bytes(name).empty()) << name;
  }
}

TEST(construction, loads_every_byte_value_unchanged) {
  const std::string bytes = every_byte_file();
  gronfel reader = reader_of(bytes);
  // Segments are filled by the scan and not by loading, so the lookup has to come after it: an
  // earlier one would leave an empty entry that the scan keeps.
  reader.find_markers();
  // The segment runs from the key's '|' up to the closing ';' without it, and the ';' among the
  // 256 values must not end it early.
  EXPECT_EQ(text_of(reader.get_segment_bytes("datas marker")), bytes.substr(0, bytes.size() - 1));
}

// A FIFO has no size to read up front, so the buffer must grow while the data comes.
TEST(construction, loads_a_pipe_longer_than_one_read_buffer) {
  fixture::temp_dir dir;
  const std::string path = dir.file("pipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A reader that never opened the FIFO would leave the writer waiting in open() forever.
  const test_support::wait_limit limit(std::chrono::seconds(60), "the reader to take the FIFO");
  // The block grows to 300011 bytes, more than the 64 KiB a Linux pipe holds by default. The
  // writer therefore blocks until the reader drains the pipe, which is why it needs a thread of
  // its own.
  std::string bytes = "|CS,1,2,1,";
  // As 7 and 251 share no factor, the bytes pass through every value from 0 to 250 before they
  // repeat: 0, 7, 14, and at i = 36 back to 1. A lost chunk shifts the pattern unless its length
  // is a multiple of 251.
  for (std::size_t i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7 % 251);
  bytes += ';';
  // The thread uses path and bytes by reference, so both must stay alive and unchanged until the
  // join.
  std::thread writer([&] {
    // Opening a FIFO for writing blocks until someone opens it for reading, so this call and the
    // constructor below wait for each other.
    const int descriptor = ::open(path.c_str(), O_WRONLY);
    std::size_t written = 0;
    while (descriptor >= 0 && written < bytes.size()) {
      // A write may take fewer bytes than it is offered, so each call goes on from where the last
      // one stopped.
      const ssize_t got = ::write(descriptor, bytes.data() + written, bytes.size() - written);
      if (got <= 0) break;
      written += static_cast<std::size_t>(got);
    }
    // Closing the one write end gives the reader its end of file; without it the constructor would
    // go on waiting for bytes.
    if (descriptor >= 0) ::close(descriptor);
  });
  gronfel reader(path);
  // A std::thread that is destroyed before it is joined ends the program.
  writer.join();
  reader.find_markers();
  EXPECT_EQ(text_of(reader.get_segment_bytes("datas marker")), bytes.substr(0, bytes.size() - 1));
}

// The stages keep no large table on the stack, so a caller's thread may have a small one.
TEST(construction, every_stage_runs_on_a_thread_with_a_64_KiB_stack) {
  // Both threads use one job through the pointer given to pthread_create. It needs no lock, as the
  // test sets the two paths before the start and reads the results after the join.
  struct job {
    std::string input;
    std::string output;
    std::string printed;
    std::size_t values = 0;
    std::string failure;
  };
  fixture::temp_dir dir;
  job work;
  work.input = dir.file("in.dat");
  work.output = dir.file("out.txt");
  fixture::description desc = fixture::typical(4);
  desc.samples = fixture::le_bytes<std::int16_t>({521, 395, 270});
  fixture::write_file(work.input, fixture::build(desc));

  // pthread_create takes a plain function pointer, and a lambda converts to one only if it
  // captures nothing, so the job arrives through the void pointer.
  const auto run = [](void* argument) -> void* {
    job& work = *static_cast<job*>(argument);
    try {
      gronfel reader(work.input);
      reader.find_markers();
      reader.split_segments();
      std::ostringstream type_code;
      reader.convert_data(type_code);
      work.printed = type_code.str();
      work.values = reader.get_sample_values().size();
      reader.write_data(work.output, 9, 25);
    } catch (const std::exception& error) {
      // An exception that left the thread's start function would end the whole program, so its
      // text is kept and checked after the join.
      work.failure = error.what();
    }
    return nullptr;
  };
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  // std::thread has no way to set a stack size, hence the pthread calls. The size is 64 * 1024 =
  // 65536 bytes, and the call returns an error for one below the system's minimum.
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, std::size_t{64} << 10), 0);
  pthread_t thread;
  ASSERT_EQ(::pthread_create(&thread, &attributes, run, &work), 0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  ::pthread_attr_destroy(&attributes);

  EXPECT_EQ(work.failure, "");
  EXPECT_EQ(work.printed, "4\n");
  EXPECT_EQ(work.values, 3u);
  const std::string table = fixture::read_file(work.output);
  // Three values give five newlines, so the table has two lines more than it has values.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 5);
}

TEST(construction, leaves_segments_elements_and_values_empty) {
  // Both blocks are in the file but no stage has run, so this fails if the constructor starts to
  // scan, split or convert on its own.
  gronfel reader = reader_of("|CF,1,2;|CS,1,2,1,ab;");
  for (const std::string& name : marker_names) {
    EXPECT_TRUE(reader.get_segment_bytes(name).empty()) << name;
    EXPECT_TRUE(reader.get_segment_elements(name).empty()) << name;
  }
  EXPECT_TRUE(reader.get_sample_values().empty());
}

// The warning's text for a file that may be cut short, from a file and from memory alike; the
// bytes need not convert, as the warning looks at the last byte and the data block only.
TEST(incompleteness, names_what_is_wrong_and_the_sample_bytes) {
  struct case_type {
    std::string name;
    std::string bytes;
    std::string warning;  // after "INPUT: warning: "; empty: a whole file
  };
  // The shared start of the message stops before the last byte's hex code, which each case then
  // completes.
  const std::string cut = "the file does not end with the |CS block's ';' (its last byte is ";
  // Whatever the last byte is, it is left out of the samples. After the head "ab;d" has four bytes
  // and 3 convert, "abc" gives 2 and "a" gives 0. The file that stops at "|CS,1,4" ends inside the
  // head, so its samples have not begun.
  const std::vector<case_type> cases = {
      {"a whole file", "|CP,1;|CS,1,4,1,abcd;", ""},
      {"a whole file without samples", "|CS,1,0,1,;", ""},
      {"a ';' inside the samples closes nothing", "|CS,1,4,1,ab;d",
       cut + "0x64): it may be cut short; 3 sample bytes converted"},
      {"cut inside the samples", "|CS,1,4,1,abc",
       cut + "0x63): it may be cut short; 2 sample bytes converted"},
      {"cut after the samples' first byte", "|CS,1,4,1,a",
       cut + "0x61): it may be cut short; 0 sample bytes converted"},
      {"cut in the data head", "|CP,1;|CS,1,4",
       cut + "0x34): it may be cut short before the samples begin; 0 sample bytes converted"},
      {"the data key is the file's end", "|CP,1;|CS",
       cut + "0x53): it may be cut short before the samples begin; 0 sample bytes converted"},
      {"no data block", "|CP,1,16,1,2,4,16;",
       "the file has no |CS block: 0 sample bytes converted"},
      {"an empty file", "", "the file has no |CS block: 0 sample bytes converted"},
      {"a data key split by the end", "|CP,1;|C",
       "the file has no |CS block: 0 sample bytes converted"},
  };
  for (const case_type& c : cases) {
    SCOPED_TRACE(c.name);
    stage_test::for_each_input(c.bytes, [&](gronfel& reader, const char* kind) {
      SCOPED_TRACE(kind);
      reader.find_markers();
      reader.split_segments();
      // A whole file gives no value at all, so a warning with an empty text would fail the check
      // below instead of passing for none.
      const std::optional<std::string> warning = reader.incompleteness();
      if (c.warning.empty()) {
        EXPECT_EQ(warning, std::nullopt);
      } else {
        EXPECT_EQ(warning, reader.input_name() + ": warning: " + c.warning);
      }
    });
  }
}

// The type code is read on its own, so that a program reports it before a bad scaling fails.
TEST(read_channel, comes_after_the_type_code_and_decodes_nothing) {
  fixture::description desc = test_support::typical_description();
  // The bad factor sits in the |CR block and the type code in the |CP block, so one can still be
  // read while the other fails.
  fixture::set_element(desc, "|CR", 3, "x");
  gronfel bad_factor = split_reader(fixture::build(desc));
  EXPECT_EQ(bad_factor.read_element_type(), 4);
  EXPECT_TRUE(test_support::fails_after_input(
      [&] { bad_factor.read_channel(); },
      "stod: element 3 of \"punit marker\" holds no number: \"x\" (|CR element 3, the scaling "
      "factor)"));
  // A read_channel that throws must leave the count at 0.
  EXPECT_EQ(bad_factor.sample_count(), 0u);

  gronfel reader = split_reader(test_support::typical_file());
  EXPECT_EQ(reader.sample_count(), 0u);
  reader.read_channel();
  // The count is known here while the decoded values are still empty, so a count above 0 does not
  // mean that sample_values() can be indexed.
  EXPECT_EQ(reader.sample_count(), 5u);
  EXPECT_TRUE(reader.sample_values().empty());
}

// Before read_channel checks it, the type code is read as it is written.
TEST(read_element_type, throws_the_conversion_diagnostic_of_the_type_code) {
  fixture::description desc = test_support::typical_description();
  // This number is above 2147483647, the largest 32-bit int, so the conversion fails for its range
  // and not for its form.
  fixture::set_element(desc, "|CP", 4, "99999999999");
  gronfel reader = split_reader(fixture::build(desc));
  const std::string diagnostic =
      "stoi: element 4 of \"datyp marker\" is out of range: \"99999999999\" (|CP element 4, the "
      "element type code): a whole number from -2147483648 to 2147483647 is needed";
  EXPECT_TRUE(test_support::fails_after_input([&] { reader.type_code(); }, diagnostic));
  // The second call runs on the reader whose first call has just thrown, so the failure may not
  // have changed what is read next.
  EXPECT_TRUE(test_support::fails_after_input([&] { reader.read_element_type(); }, diagnostic));
}

TEST(marker_table, holds_the_twelve_keys_in_name_order) {
  // A vector keeps the order in which the table was walked, so the comparison checks the order as
  // well as the pairs.
  std::vector<std::pair<std::string, std::string>> actual;
  for (const auto& [name, key] : reader_of("").get_marker_table()) {
    actual.emplace_back(name, text_of(key));
  }
  // The names that other tests loop over come from the same marker_keys, so this check ties those
  // loops to the reader's own table.
  EXPECT_EQ(actual, test_support::marker_keys);
}

TEST(accessors, hand_out_copies) {
  fixture::description desc = fixture::typical(8);
  desc.samples = fixture::le_bytes<double>({1.5, -2.0});
  gronfel reader = decoded_reader(fixture::build(desc));

  const gronfel::marker_map table = reader.get_marker_table();
  const gronfel::byte_vector segment = reader.get_segment_bytes("intro marker");
  const std::vector<std::string> elements = reader.get_segment_elements("intro marker");
  const std::vector<double> values = reader.get_sample_values();
  // These asserts make sure that the snapshots hold something: two empty results would compare
  // equal below whatever the changes had done. The segment keeps its key, the element list does
  // not.
  ASSERT_EQ(text_of(segment), "|CF,2,1,1");
  ASSERT_EQ(elements, (std::vector<std::string>{"2", "1", "1"}));
  ASSERT_EQ(values, (std::vector<double>{1.5, -2.0}));

  gronfel::marker_map changed_table = reader.get_marker_table();
  changed_table.begin()->second.clear();
  changed_table.erase("vendo marker");
  // The byte goes into the returned object itself. Were that a reference into the reader, the 'x'
  // would show up in the segment compared below.
  reader.get_segment_bytes("intro marker").push_back('x');
  gronfel::byte_vector changed_segment = reader.get_segment_bytes("intro marker");
  changed_segment.clear();
  std::vector<std::string> changed_elements = reader.get_segment_elements("intro marker");
  changed_elements[0] = "changed";
  std::vector<double> changed_values = reader.get_sample_values();
  changed_values[0] = 0.0;

  EXPECT_EQ(reader.get_marker_table(), table);
  EXPECT_EQ(reader.get_segment_bytes("intro marker"), segment);
  EXPECT_EQ(reader.get_segment_elements("intro marker"), elements);
  EXPECT_EQ(reader.get_sample_values(), values);
}

// A stage never replaces an entry, so an empty entry that a lookup inserted stays empty.
TEST(accessors, segment_lookup_inserts_an_entry_that_the_scan_keeps) {
  gronfel reader = reader_of("|CF,1;|CK,2;");
  EXPECT_TRUE(reader.get_segment_bytes("intro marker").empty());
  reader.find_markers();
  EXPECT_TRUE(reader.get_segment_bytes("intro marker").empty());
  // This name was not looked up before the scan, so its segment shows that the scan did its work
  // and passed over the entry already present.
  EXPECT_EQ(text_of(reader.get_segment_bytes("fileo marker")), "|CK,2");
}

TEST(accessors, element_lookup_inserts_an_entry_that_splitting_keeps) {
  gronfel reader = reader_of("|CF,1;|CK,2;");
  reader.find_markers();
  // At this point the segment exists but its element list does not. The lookup inserts an empty
  // list, and the split then passes over that name.
  EXPECT_TRUE(reader.get_segment_elements("intro marker").empty());
  reader.split_segments();
  EXPECT_TRUE(reader.get_segment_elements("intro marker").empty());
  EXPECT_EQ(reader.get_segment_elements("fileo marker"), std::vector<std::string>{"2"});
}

TEST(accessors, a_name_outside_the_table_gets_empty_results_and_disturbs_nothing) {
  gronfel reader = reader_of("|CF,1;");
  // These lookups come before the stages, so the scan and the split also run after a name without
  // a key has been asked for.
  EXPECT_TRUE(reader.get_segment_bytes("other marker").empty());
  EXPECT_TRUE(reader.get_segment_elements("other marker").empty());
  reader.find_markers();
  reader.split_segments();
  EXPECT_TRUE(reader.get_segment_bytes("other marker").empty());
  EXPECT_TRUE(reader.get_segment_elements("other marker").empty());
  EXPECT_EQ(reader.get_marker_table().size(), 12u);
  EXPECT_EQ(reader.get_segment_elements("intro marker"), std::vector<std::string>{"1"});
}

// The element list that an early lookup emptied makes the decoder see no type code.
TEST(accessors, an_inserted_empty_list_reaches_the_decoder) {
  fixture::description desc = fixture::typical(8);
  gronfel reader = reader_of(fixture::build(desc));
  reader.find_markers();
  // The result is dropped on purpose: the call is made for the empty list that it leaves behind.
  reader.get_segment_elements("datyp marker");
  reader.split_segments();
  std::ostringstream type_code;
  EXPECT_TRUE(
      test_support::fails_after_input([&] { reader.convert_data(type_code); },
                                      "stoi: element 4 of \"datyp marker\" holds no number: \"\" "
                                      "(|CP element 4, the element type code): the |CP block "
                                      "has no elements"));
  // The type code goes to the stream only once it has been read, so a failure prints nothing.
  EXPECT_EQ(type_code.str(), "");
}

}  // namespace
