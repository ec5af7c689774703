#include <signal.h>

#include <cerrno>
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
  // The whole report is out before the output is touched: it comes before a table written to
  // standard output, and a report that cannot be written fails the run with the output intact.
  std::cout.flush();
  check(static_cast<bool>(std::cout), "cannot write standard output");
  reader.write_data(std::string(argv[2]), 9, 25);
}

int report_failure(const char* message) {
  std::cout.flush();
  std::cerr << "gronfel: " << message << '\n';
  return 1;
}

// Removes the temporary file of a table in progress, then ends the process by the same signal,
// so that the caller still sees it.
void on_termination_signal(int number) {
  const int saved_errno = errno;
  gronfel::remove_temporary_files();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(number, &default_action, nullptr);
  errno = saved_errno;
  // Delivered as soon as the handler returns and the signal is no longer blocked.
  ::raise(number);
}

void install_signal_handlers() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // A closed reader or a file size limit becomes a write error with a diagnostic, not a silent
  // death.
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);

  const int termination[] = {SIGTERM, SIGINT, SIGHUP};
  struct sigaction handler {};
  handler.sa_handler = on_termination_signal;
  sigemptyset(&handler.sa_mask);
  for (const int number : termination) sigaddset(&handler.sa_mask, number);
  for (const int number : termination) {
    struct sigaction previous {};
    // A signal the caller ignores, as nohup and background jobs do, stays ignored.
    if (::sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(number, &handler, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  install_signal_handlers();
  try {
    run(argc, argv);
  } catch (const gronfel_error& error) {
    return report_failure(error.what());
  } catch (const std::bad_alloc&) {
    return report_failure("out of memory");
  } catch (const std::exception& error) {
    return report_failure(error.what());
  }
  // Nothing is printed after the table is in place, so nothing can turn the run into a failure.
  return 0;
}
