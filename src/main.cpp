#include <csignal>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <new>
#include <string>

#include "gronfel.hpp"
#include "report.hpp"

namespace {

void check(bool condition, const char* condition_text) {
  if (!condition) throw gronfel_error(condition_text);
}

void echo_arguments(int argc, char** argv) {
  std::cout << "number of CLI-arguments: " << argc << '\n';
  for (int i = 0; i < argc; ++i) std::cout << std::setw(5) << i << ":   " << argv[i] << '\n';
}

void run(int argc, char** argv) {
  check(argc > 2, "argc > 2 && \"please provide a filename and path for input and output\"");
  echo_arguments(argc, argv);
  check(argc == 3, "argc == 3");
  gronfel reader{std::string(argv[1])};
  reader.find_markers();
  reader.split_segments();
  print_marker_listing(reader, std::cout);
  reader.convert_data();
  print_value_count(reader, std::cout);
  reader.write_data(std::string(argv[2]), 9, 25);
}

int report_failure(const char* message) {
  std::cout.flush();
  std::cerr << "gronfel: " << message << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed reader of a FIFO target becomes a write error with a diagnostic, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    run(argc, argv);
  } catch (const gronfel_error& error) {
    return report_failure(error.what());
  } catch (const std::bad_alloc&) {
    return report_failure("out of memory");
  } catch (const std::exception& error) {
    return report_failure(error.what());
  }
  std::cout.flush();
  if (!std::cout) return report_failure("cannot write standard output");
  return 0;
}
