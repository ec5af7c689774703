// Preloaded into the converter by the output tests. OUTPUT_SHIM_REFUSE_UNNAMED=1 makes unnamed
// files unavailable, as on a file system without them, so that the output takes its fallback
// path; OUTPUT_SHIM_STOP_AT=create (the temporary file was just created), reserve (its space is
// claimed, just before the table's first write) or placed (the table was just put in place under
// the target name, by a rename or the link of a new file) stops the process there once, for a
// test to signal it at a known point. OUTPUT_SHIM_WRITE_AT_MOST=N makes every write, positional or
// not, of one buffer or several, take at most N bytes; OUTPUT_SHIM_FAIL_CLOSE=1 makes closing a
// hidden temporary file report EIO (it is closed all the same); OUTPUT_SHIM_NO_PROC=1 makes
// /proc/self/fd unreachable to access(), as on a system without /proc. OUTPUT_SHIM_READ_AT_MOST=N
// makes every pread() take at most N bytes, as a signal or the kernel's 2 GiB limit per call may.
// OUTPUT_SHIM_FAIL=linkat or rename makes every call of that function fail with EIO.
// OUTPUT_SHIM_DROP_SETGID=1 makes fchmod() drop the setgid bit, as the kernel does for a writer
// outside the file's group. OUTPUT_SHIM_SEAL_LOG=PATH gives every file the content seals
// security.ima and security.evm beside its own attributes, as a system that measures files does,
// and appends the name of every seal set on a file to PATH instead of setting it, which needs
// privileges the tests lack.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shim_next.hpp"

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

using shim::next;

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

bool fails(const char* function) {
  if (!setting_is("OUTPUT_SHIM_FAIL", function)) return false;
  errno = EIO;
  return true;
}

// The seals every file has under OUTPUT_SHIM_SEAL_LOG, each name with its terminating zero.
constexpr char seal_names[] = "security.ima\0security.evm";
constexpr char seal_value[] = "sealed";

bool is_seal(const char* name) {
  return std::strcmp(name, "security.ima") == 0 || std::strcmp(name, "security.evm") == 0;
}

bool sealing() { return std::getenv("OUTPUT_SHIM_SEAL_LOG") != nullptr; }

void log_seal(const char* name) {
  const int log =
      ::open(std::getenv("OUTPUT_SHIM_SEAL_LOG"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return;
  using write_function = ssize_t (*)(int, const void*, size_t);
  const auto write_through = next<write_function>("write");
  write_through(log, name, std::strlen(name));
  write_through(log, "\n", 1);
  ::close(log);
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
  if (fails("rename")) return -1;
  using rename_function = int (*)(const char*, const char*);
  const int result = next<rename_function>("rename")(from, to);
  if (result == 0) stop_once_at("placed");
  return result;
}

int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
  if (fails("linkat")) return -1;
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

ssize_t pread(int descriptor, void* data, size_t size, off_t offset) {
  if (const char* at_most = std::getenv("OUTPUT_SHIM_READ_AT_MOST"); at_most != nullptr) {
    const size_t limit = std::strtoul(at_most, nullptr, 10);
    if (limit > 0 && size > limit) size = limit;
  }
  using pread_function = ssize_t (*)(int, void*, size_t, off_t);
  return next<pread_function>("pread")(descriptor, data, size, offset);
}

ssize_t pread64(int descriptor, void* data, size_t size, off_t offset)
    __attribute__((alias("pread")));

int fchmod(int descriptor, mode_t mode) {
  if (setting_is("OUTPUT_SHIM_DROP_SETGID", "1")) mode &= ~static_cast<mode_t>(S_ISGID);
  using fchmod_function = int (*)(int, mode_t);
  return next<fchmod_function>("fchmod")(descriptor, mode);
}

ssize_t listxattr(const char* path, char* list, size_t size) {
  using listxattr_function = ssize_t (*)(const char*, char*, size_t);
  ssize_t own = next<listxattr_function>("listxattr")(path, list, size);
  if (!sealing()) return own;
  if (own < 0 && errno != ENOTSUP) return own;
  if (own < 0) own = 0;
  const size_t total = static_cast<size_t>(own) + sizeof seal_names;
  if (size == 0) return static_cast<ssize_t>(total);
  if (total > size) {
    errno = ERANGE;
    return -1;
  }
  std::memcpy(list + own, seal_names, sizeof seal_names);
  return static_cast<ssize_t>(total);
}

ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  if (sealing() && is_seal(name)) {
    if (size == 0) return sizeof seal_value - 1;
    if (size < sizeof seal_value - 1) {
      errno = ERANGE;
      return -1;
    }
    std::memcpy(value, seal_value, sizeof seal_value - 1);
    return sizeof seal_value - 1;
  }
  using getxattr_function = ssize_t (*)(const char*, const char*, void*, size_t);
  return next<getxattr_function>("getxattr")(path, name, value, size);
}

int fsetxattr(int descriptor, const char* name, const void* value, size_t size, int flags) {
  if (sealing() && is_seal(name)) {
    log_seal(name);
    return 0;
  }
  using fsetxattr_function = int (*)(int, const char*, const void*, size_t, int);
  return next<fsetxattr_function>("fsetxattr")(descriptor, name, value, size, flags);
}
}
