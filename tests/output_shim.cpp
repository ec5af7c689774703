// Preloaded into the converter by the output tests. OUTPUT_SHIM_REFUSE_UNNAMED=1 makes unnamed
// files unavailable, as on a file system without them, so that the output takes its fallback
// path; OUTPUT_SHIM_STOP_AT=create (the temporary file was just created) or reserve (its space is
// claimed, just before the table's first write) stops the process there once, for a test to
// signal it at a known point.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool setting_is(const char* name, const char* value) {
  const char* setting = std::getenv(name);
  return setting != nullptr && std::strcmp(setting, value) == 0;
}

void stop_once_at(const char* point) {
  static bool stopped = false;
  if (stopped || !setting_is("OUTPUT_SHIM_STOP_AT", point)) return;
  stopped = true;
  const int saved_errno = errno;
  ::kill(::getpid(), SIGSTOP);
  errno = saved_errno;
}

bool needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

template <typename function>
function next(const char* name) {
  return reinterpret_cast<function>(::dlsym(RTLD_NEXT, name));
}

int open_through(const char* path, int flags, int mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE && setting_is("OUTPUT_SHIM_REFUSE_UNNAMED", "1")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  using open_function = int (*)(const char*, int, ...);
  const int descriptor = next<open_function>("open")(path, flags, mode);
  if (descriptor >= 0 && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) stop_once_at("create");
  return descriptor;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  int mode = 0;
  if (needs_mode(flags)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, int);
    va_end(arguments);
  }
  return open_through(path, flags, mode);
}

// The same function under the large-file name a program may call it by.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int fallocate(int descriptor, int mode, off_t offset, off_t length) {
  stop_once_at("reserve");
  using fallocate_function = int (*)(int, int, off_t, off_t);
  return next<fallocate_function>("fallocate")(descriptor, mode, offset, length);
}

int fallocate64(int descriptor, int mode, off_t offset, off_t length)
    __attribute__((alias("fallocate")));
}
