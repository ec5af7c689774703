// Writes one table of ramp values through the library's writer, for the tests that watch its
// writes with the write log preloaded:
//
//   table_writes TARGET ROWS THREADS PRECISION WIDTH CHANNEL_NAME_LENGTH [ROW=VALUE...]
//
// TARGET is a path, or append:PATH for a file opened for appending and written through its
// descriptor, as `>>` gives it; each ROW=VALUE replaces one value.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "output/output_file.hpp"
#include "ramp_values.hpp"
#include "samples/sample_reader.hpp"
#include "table/table_writer.hpp"

namespace {

constexpr double step = 1e-4;
constexpr double origin = 0.25;

int run(int argc, char** argv) {
  if (argc < 7) {
    std::fputs(
        "usage: table_writes TARGET ROWS THREADS PRECISION WIDTH NAME_LENGTH [ROW=VALUE...]\n",
        stderr);
    return 2;
  }
  const std::string target = argv[1];
  std::vector<double> values = fixture::ramp(std::stoul(argv[2]));
  for (int argument = 7; argument < argc; ++argument) {
    const std::string change = argv[argument];
    const std::size_t equals = change.find('=');
    values.at(std::stoul(change.substr(0, equals))) = std::stod(change.substr(equals + 1));
  }
  const std::string name(std::stoul(argv[6]), 'P');
  const gronfel_detail::table_header header{name, "s", "bar"};
  std::string path = target;
  int appending = -1;
  if (target.starts_with("append:")) {
    appending = ::open(target.substr(7).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (appending < 0) return 3;
    path = "/dev/fd/" + std::to_string(appending);
  }
  gronfel_detail::output_file file(path, std::nullopt);
  gronfel_detail::write_table(file, header, gronfel_detail::value_span_reader(values), step, origin,
                              std::stoi(argv[4]), std::stoi(argv[5]),
                              static_cast<unsigned>(std::stoul(argv[3])));
  file.commit();
  if (appending >= 0) ::close(appending);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "table_writes: %s\n", error.what());
    return 1;
  }
}
