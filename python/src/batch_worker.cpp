#include "batch_worker.hpp"

#include <pybind11/pybind11.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "gronfel/gronfel.hpp"

namespace gronfel_python {
namespace {

void on_termination(int number) {
  gronfel::remove_temporary_files();
  // The handler was reset as it was entered: the signal ends the process once it returns.
  ::raise(number);
}

// Called with the GIL held: the OSError of errno.
[[noreturn]] void fail() {
  PyErr_SetFromErrno(PyExc_OSError);
  throw pybind11::error_already_set();
}

}  // namespace

bool end_with_parent(pid_t parent) {
  struct sigaction handler {};
  handler.sa_handler = on_termination;
  handler.sa_flags = SA_RESETHAND;
  sigemptyset(&handler.sa_mask);
  if (::sigaction(SIGTERM, &handler, nullptr) != 0) fail();
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail();
  // A parent that ended before the request above sends nothing.
  return ::getppid() == parent;
}

}  // namespace gronfel_python
