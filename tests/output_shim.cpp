// Preloaded into the converter by the output tests. OUTPUT_SHIM_REFUSE_UNNAMED=1 makes unnamed
// files unavailable, as on a file system without them, so that the output takes its fallback
// path; OUTPUT_SHIM_STOP_AT=create (the temporary file was just created), reserve (its space is
// claimed, just before the table's first write) or placed (the table was just put in place under
// the target name, by a rename or the link of a new file) stops the process there once, for a
// test to signal it at a known point. OUTPUT_SHIM_WRITE_AT_MOST=N makes every write, positional or
// not, of one buffer or several, take at most N bytes; OUTPUT_SHIM_FAIL_CLOSE=1 makes closing a
// hidden temporary file report EIO (it is closed all the same); OUTPUT_SHIM_NO_PROC=1 makes
// /proc/self/fd unreachable to access(), as on a system without /proc.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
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

// A write's size as OUTPUT_SHIM_WRITE_AT_MOST leaves it.
size_t capped(size_t size) {
  const char* at_most = std::getenv("OUTPUT_SHIM_WRITE_AT_MOST");
  const size_t limit = at_most != nullptr ? std::strtoul(at_most, nullptr, 10) : 0;
  return limit > 0 && size > limit ? limit : size;
}

size_t total(const iovec* pieces, int count) {
  size_t size = 0;
  for (int piece = 0; piece < count; ++piece) size += pieces[piece].iov_len;
  return size;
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

// Whether the descriptor is open on one of the output's hidden temporary files.
bool is_hidden_temporary(int descriptor) {
  char link[64];
  char name[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  const ssize_t size = ::readlink(link, name, sizeof name - 1);
  if (size < 0) return false;
  name[size] = '\0';
  return std::strstr(name, ".gronfel-") != nullptr;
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

int rename(const char* from, const char* to) {
  using rename_function = int (*)(const char*, const char*);
  const int result = next<rename_function>("rename")(from, to);
  if (result == 0) stop_once_at("placed");
  return result;
}

int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
  using linkat_function = int (*)(int, const char*, int, const char*, int);
  const int result = next<linkat_function>("linkat")(from_directory, from, to_directory, to, flags);
  // A link under a hidden name is a step before the rename, not the table in place.
  if (result == 0 && std::strstr(to, ".gronfel-") == nullptr) stop_once_at("placed");
  return result;
}

ssize_t write(int descriptor, const void* data, size_t size) {
  using write_function = ssize_t (*)(int, const void*, size_t);
  return next<write_function>("write")(descriptor, data, capped(size));
}

ssize_t pwrite(int descriptor, const void* data, size_t size, off_t offset) {
  using pwrite_function = ssize_t (*)(int, const void*, size_t, off_t);
  return next<pwrite_function>("pwrite")(descriptor, data, capped(size), offset);
}

ssize_t pwrite64(int descriptor, const void* data, size_t size, off_t offset)
    __attribute__((alias("pwrite")));

ssize_t writev(int descriptor, const iovec* pieces, int count) {
  // Past the limit, the first piece alone, itself within the limit.
  if (count > 0 && capped(total(pieces, count)) < total(pieces, count)) {
    return write(descriptor, pieces[0].iov_base, pieces[0].iov_len);
  }
  using writev_function = ssize_t (*)(int, const iovec*, int);
  return next<writev_function>("writev")(descriptor, pieces, count);
}

ssize_t pwritev(int descriptor, const iovec* pieces, int count, off_t offset) {
  if (count > 0 && capped(total(pieces, count)) < total(pieces, count)) {
    return pwrite(descriptor, pieces[0].iov_base, pieces[0].iov_len, offset);
  }
  using pwritev_function = ssize_t (*)(int, const iovec*, int, off_t);
  return next<pwritev_function>("pwritev")(descriptor, pieces, count, offset);
}

ssize_t pwritev64(int descriptor, const iovec* pieces, int count, off_t offset)
    __attribute__((alias("pwritev")));

int close(int descriptor) {
  const bool fails = setting_is("OUTPUT_SHIM_FAIL_CLOSE", "1") && is_hidden_temporary(descriptor);
  using close_function = int (*)(int);
  const int result = next<close_function>("close")(descriptor);
  if (!fails || result != 0) return result;
  errno = EIO;
  return -1;
}

int access(const char* path, int mode) {
  if (setting_is("OUTPUT_SHIM_NO_PROC", "1") && std::strncmp(path, "/proc/", 6) == 0) {
    errno = ENOENT;
    return -1;
  }
  using access_function = int (*)(const char*, int);
  return next<access_function>("access")(path, mode);
}
}
