#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iomanip>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "gronfel/gronfel.hpp"
#include "input/one_line_name.hpp"
#include "program/main_stack.hpp"
#include "program/report.hpp"

namespace {

// A command line of the wrong length; its diagnostic comes with the usage and the version.
class usage_error : public gronfel_error {
 public:
  using gronfel_error::gronfel_error;
};

void check_arguments(bool condition, const char* condition_text) {
  if (!condition) throw usage_error(condition_text);
}

void echo_arguments(int argc, char** argv) {
  std::cout << "number of CLI-arguments: " << argc << '\n';
  for (int i = 0; i < argc; ++i) std::cout << std::setw(5) << i << ":   " << argv[i] << '\n';
}

// Whether the descriptor is open on the file at path: a regular file or a block device with the
// same device and inode. A pipe, a terminal or /dev/null that the path also names is harmless.
bool is_open_on(int descriptor, const char* path) {
  struct stat open_file {};
  struct stat named {};
  if (::fstat(descriptor, &open_file) != 0 || ::stat(path, &named) != 0) return false;
  if (!S_ISREG(open_file.st_mode) && !S_ISBLK(open_file.st_mode)) return false;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Standard output that is the input file would write the report into the recording, as cat
// refuses to.
void refuse_input_as_standard_output(const char* input_path) {
  if (is_open_on(STDOUT_FILENO, input_path)) {
    throw gronfel_error(gronfel_detail::one_line_name(input_path) +
                        ": standard output is the input file");
  }
}

// The run's warnings, each "gronfel: INPUT: warning: ...\n", empty for a file without any. Made
// before the table is written and printed once it is in place: by the run, or by the handler of
// a signal that comes after the table is in place and ends the run there.
std::string warning_lines;
std::atomic<bool> warnings_claimed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler claims it too");

// Async-signal-safe: one write of a text made before.
void write_warnings_once() {
  if (warning_lines.empty() || warnings_claimed.exchange(true)) return;
  const char* text = warning_lines.data();
  std::size_t left = warning_lines.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
}

void run(int argc, char** argv) {
  if (argc > 1) refuse_input_as_standard_output(argv[1]);
  check_arguments(argc > 2,
                  "argc > 2 && \"please provide a filename and path for input and output\"");
  echo_arguments(argc, argv);
  check_arguments(argc == 3, "argc == 3");
  gronfel reader{std::string(argv[1])};
  reader.find_markers();
  reader.split_segments();
  print_marker_listing(reader, std::cout);
  // The type code is out before the scaling is read, so that it precedes a bad scaling's
  // diagnostic; the samples are never decoded all at once, only as the table is written.
  std::cout << reader.read_element_type() << '\n';
  reader.read_channel();
  print_value_count(reader, std::cout);
  // The whole report is out before the output is touched: it comes before a table written to
  // standard output, and a report that cannot be written fails the run with the output intact.
  std::cout.flush();
  if (!std::cout) throw gronfel_error("cannot write standard output");
  for (const std::string& warning : reader.warnings()) {
    warning_lines += "gronfel: " + warning + "\n";
  }
  reader.write_table(std::string(argv[2]));
  write_warnings_once();
}

// Writes the parts on standard error in one write, so that the lines of runs in parallel never
// mix, and without allocating, so that it works when memory has run out.
void write_diagnostic(std::initializer_list<std::string_view> parts) {
  std::array<iovec, 8> pieces{};
  std::size_t count = 0;
  for (const std::string_view part : parts) {
    if (count < pieces.size()) pieces[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  while (::writev(STDERR_FILENO, pieces.data(), static_cast<int>(count)) < 0 && errno == EINTR) {
  }
}

// Memory kept back from the start of the run, so that when an allocation fails there is room to
// throw the std::bad_alloc and unwind: an exception that cannot be allocated ends in
// std::terminate.
void* reserve_for_failure = nullptr;

void out_of_memory() {
  std::free(std::exchange(reserve_for_failure, nullptr));
  throw std::bad_alloc();
}

int report_failure(std::initializer_list<std::string_view> parts) {
  std::cout.flush();
  write_diagnostic(parts);
  return 1;
}

int report_failure(const char* message) { return report_failure({"gronfel: ", message, "\n"}); }

// The input's name as diagnostics show it, made at the start without allocating: reporting that
// memory ran out must not need any. An input opens only under a name shorter than PATH_MAX,
// which escapes to at most four bytes a byte.
char input_label[4 * 4096];
std::size_t input_label_size = 0;
bool input_named = false;

void make_input_label(std::string_view name) {
  input_named = true;
  bool full = false;
  gronfel_detail::write_one_line_name(name, [&full](std::string_view piece) {
    full = full || piece.size() > sizeof input_label - input_label_size;
    if (full) return;
    std::copy(piece.begin(), piece.end(), input_label + input_label_size);
    input_label_size += piece.size();
  });
}

int report_out_of_memory() {
  if (!input_named) return report_failure("out of memory");
  return report_failure(
      {"gronfel: ", std::string_view(input_label, input_label_size), ": out of memory\n"});
}

// Once the table is in place the run has done all it promised and ends as a success; before,
// removes the temporary file of a table in progress, then ends the process by the same signal,
// so that the caller still sees it.
void on_termination_signal(int number) {
  const int saved_errno = errno;
  if (gronfel::tables_in_place()) {
    write_warnings_once();
    ::_exit(0);
  }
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

int convert(int argc, char** argv) {
  reserve_for_failure = std::malloc(std::size_t{64} << 10);
  if (argc > 1) make_input_label(argv[1]);
  if (reserve_for_failure == nullptr) return report_out_of_memory();
  std::set_new_handler(out_of_memory);
  try {
    run(argc, argv);
  } catch (const usage_error& error) {
    return report_failure({"gronfel: ", error.what(),
                           "\nusage: gronfel INPUT OUTPUT\ngronfel " GRONFEL_VERSION "\n"});
  } catch (const gronfel_error& error) {
    return report_failure(error.what());
  } catch (const std::bad_alloc&) {
    return report_out_of_memory();
  } catch (const std::exception& error) {
    return report_failure(error.what());
  }
  // Only the warnings are printed after the table is in place, and nothing turns the run into a
  // failure then.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard error that is the input file would take the diagnostic or the warning into the
  // recording, and there is nowhere else to say so: the run ends before it writes anything.
  if (argc > 1 && is_open_on(STDERR_FILENO, argv[1])) return 1;
  install_signal_handlers();
  return run_with_stack_room(convert, argc, argv);
}
