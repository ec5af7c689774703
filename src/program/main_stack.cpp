#include "program/main_stack.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <cstddef>

#include "system/signals_blocked.hpp"

namespace {

// What a run needs at most is far less; the rest costs only address space. Below it the first
// use of a library function, which the dynamic loader resolves on the stack, or the kernel's
// random offset of the stack's start may already overflow a stack of a few KiB.
constexpr std::size_t run_stack_bytes = std::size_t{1} << 20;

bool main_stack_is_small() {
  struct rlimit limit {};
  return ::getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         limit.rlim_cur < run_stack_bytes;
}

struct run_call {
  int (*body)(int, char**);
  int argc;
  char** argv;
  int status;
};

void* run_body(void* argument) {
  run_call& call = *static_cast<run_call*>(argument);
  call.status = call.body(call.argc, call.argv);
  return nullptr;
}

// Starts the run's thread with every signal held back but those a thread causes itself;
// returns whether it started.
bool start_run_thread(pthread_t& thread, run_call& call) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  bool started = false;
  if (::pthread_attr_setstacksize(&attributes, run_stack_bytes) == 0) {
    const gronfel_detail::async_signals_blocked blocked;
    started = ::pthread_create(&thread, &attributes, run_body, &call) == 0;
  }
  ::pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace

int run_with_stack_room(int (*body)(int, char**), int argc, char** argv) {
  if (!main_stack_is_small()) return body(argc, argv);
  run_call call{body, argc, argv, 1};
  pthread_t thread{};
  // Where no thread can be made the run tries its luck on the stack it has.
  if (!start_run_thread(thread, call)) return body(argc, argv);
  ::pthread_join(thread, nullptr);
  return call.status;
}
