// Shared by the test programs: the typical five-sample recording and its table, the marker table,
// the text of the scaling check, blanks, the check that a call fails with a given gronfel_error,
// a folder's entries and the check that a run succeeded and left nothing behind.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "gronfel/gronfel_error.hpp"
#include "run_binary.hpp"

// A test of what the Linux-only calls give (claimed space, extended attributes, the affinity
// mask) is skipped where the library is built without them.
#if GRONFEL_PORTABLE
#define SKIP_WITHOUT_LINUX_CALLS(what) GTEST_SKIP() << "built without the Linux-only calls: " what
#else
#define SKIP_WITHOUT_LINUX_CALLS(what) static_cast<void>(0)
#endif

namespace test_support {

// Whether this build runs under AddressSanitizer, whose allocator and shadow memory change what
// the heap and address space figures of a process mean (g++ and clang say so differently).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
inline constexpr bool address_sanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool address_sanitizer = false;
#endif

// The markers in the order of their names, with their keys.
inline const std::vector<std::pair<std::string, std::string>> marker_keys = {
    {"datas marker", "|CS"}, {"datyp marker", "|CP"}, {"dimen marker", "|CC"},
    {"ename marker", "|CN"}, {"fileo marker", "|CK"}, {"intro marker", "|CF"},
    {"minma marker", "|Cb"}, {"param marker", "|CG"}, {"punit marker", "|CR"},
    {"sampl marker", "|CD"}, {"typei marker", "|NT"}, {"vendo marker", "|NO"},
};

// The five i16 samples of the typical recording.
inline std::string typical_samples() {
  return fixture::le_bytes<std::int16_t>({521, 395, 270, 140, 12});
}

// The typical recording (i16, scaling on) holding them.
inline fixture::description typical_description() {
  fixture::description desc = fixture::typical(4);
  desc.samples = typical_samples();
  return desc;
}

inline std::string typical_file() { return fixture::build(typical_description()); }

// Its table, as the converter writes it.
inline const std::string typical_table =
    "                     Time            Pressure_Cyl1\n"
    "                        s                      bar\n"
    "              0.250000000              0.171501434\n"
    "              0.250100000              0.133048112\n"
    "              0.250200000              0.094899976\n"
    "              0.250300000              0.055225913\n"
    "              0.250400000              0.016162221\n";

// What the decoder reports for a scaling flag, factor and offset that do not go together.
inline const std::string scaling_check =
    "( trafo == 0 && factor == 1.0 && offset == 0.0 ) || ( trafo == 1 && factor != 1.0 && "
    "offset != 0.0 )";

// The scaling check's diagnostic with the flag, factor and offset it read, as it shows them,
// and what the flag needs.
inline std::string scaling_failure(const std::string& flag, const std::string& factor,
                                   const std::string& offset) {
  const std::string found = "the scaling flag (|CR element 2) is " + flag;
  const std::string needs =
      flag == "0" ? found + ", no scaling, which needs factor 1 and offset 0 (|CR elements 3 and 4)"
      : flag == "1" ? found +
                          ", scaling on, which needs a factor other than 1 and an offset other "
                          "than 0 (|CR elements 3 and 4)"
                    : found + "; known flags are 0 (no scaling) and 1 (scaling on)";
  return scaling_check + " (flag " + flag + ", factor " + factor + ", offset " + offset +
         "): " + needs;
}

inline std::string blanks(std::size_t count) { return std::string(count, ' '); }

// A stage's diagnostic after the path of the test's input file input.dat, which begins every
// diagnostic about the input; the whole text, marked, when it does not begin so.
inline std::string after_input(const std::string& what) {
  const std::string name = "/input.dat: ";
  const std::size_t at = what.find(name);
  if (what.empty() || what[0] != '/' || at == std::string::npos) return "(no input path) " + what;
  return what.substr(at + name.size());
}

// The gronfel_error that run() throws, none when it returns; other exceptions pass through to
// fail the test.
inline std::optional<gronfel_error> caught(const std::function<void()>& run) {
  try {
    run();
  } catch (const gronfel_error& error) {
    return error;
  }
  return std::nullopt;
}

// Whether run() throws gronfel_error with exactly this text. Use as
// EXPECT_TRUE(fails_with(...)) so that a failure names the caller's line.
inline testing::AssertionResult fails_with(const std::function<void()>& run,
                                           const std::string& expected) {
  const std::optional<gronfel_error> error = caught(run);
  if (!error) return testing::AssertionFailure() << "no gronfel_error\n  expected: " << expected;
  if (error->what() == expected) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "gronfel_error\n  what():   " << error->what() << "\n  expected: " << expected;
}

// The same for a failure of the system, which also names its file and errno value.
inline testing::AssertionResult fails_with(const std::function<void()>& run,
                                           const std::string& expected, const std::string& file,
                                           int error_number) {
  const std::optional<gronfel_error> error = caught(run);
  if (!error) return testing::AssertionFailure() << "no gronfel_error\n  expected: " << expected;
  if (error->what() == expected && error->file_name() == file &&
      error->error_number() == error_number) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "gronfel_error\n  what():   " << error->what() << " (file " << error->file_name()
         << ", errno " << error->error_number() << ")\n  expected: " << expected << " (file "
         << file << ", errno " << error_number << ")";
}

// The same for a diagnostic about the input: the text after the input's path.
inline testing::AssertionResult fails_after_input(const std::function<void()>& run,
                                                  const std::string& expected) {
  const std::optional<gronfel_error> error = caught(run);
  if (!error) {
    return testing::AssertionFailure() << "no gronfel_error\n  expected: INPUT: " << expected;
  }
  if (after_input(error->what()) == expected) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "gronfel_error\n  what():   " << error->what() << "\n  expected: INPUT: " << expected;
}

// The names of the entries of a folder.
inline std::set<std::string> entries(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Those that look like the converter's temporary files, ".NAME.gronfel-XXXXXX".
inline std::vector<std::string> temporaries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const std::string& name : entries(directory)) {
    if (name.starts_with('.') && name.find(".gronfel-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Whether the converter's run ended with status 0 and nothing on standard error, with the table
// at output and no temporary file left in directory. Use as EXPECT_TRUE(succeeded_and_left_nothing
// (...)) so that a failure names the caller's line.
inline testing::AssertionResult succeeded_and_left_nothing(const run_binary::outcome& result,
                                                           const std::string& output,
                                                           const std::string& table,
                                                           const std::filesystem::path& directory) {
  testing::AssertionResult failure = testing::AssertionFailure();
  bool failed = false;
  if (result.status != 0 || result.signal != 0 || !result.err.empty()) {
    failure << "status " << result.status << ", signal " << result.signal << ", standard error \""
            << result.err << "\"\n";
    failed = true;
  }
  std::string written = "(no file)";
  try {
    written = fixture::read_file(output);
  } catch (const std::runtime_error&) {
  }
  if (written != table) {
    failure << "the table at " << output << " differs:\n" << written << "\n";
    failed = true;
  }
  for (const std::string& name : temporaries(directory)) {
    failure << "left " << name << " behind\n";
    failed = true;
  }
  return failed ? failure : testing::AssertionSuccess();
}

}  // namespace test_support
