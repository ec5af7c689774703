// Preloaded by the short write test: every write and positional write of more than one byte to
// a descriptor past standard error takes only the first half of its bytes, as a file system or
// a signal may make it do, so that the caller must write the rest itself.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

template <typename function>
function next(const char* name) {
  return reinterpret_cast<function>(::dlsym(RTLD_NEXT, name));
}

size_t shortened(int descriptor, size_t size) {
  return descriptor > 2 && size > 1 ? size / 2 : size;
}

}  // namespace

extern "C" {

ssize_t write(int descriptor, const void* data, size_t size) {
  using write_function = ssize_t (*)(int, const void*, size_t);
  return next<write_function>("write")(descriptor, data, shortened(descriptor, size));
}

ssize_t pwrite(int descriptor, const void* data, size_t size, off_t offset) {
  using pwrite_function = ssize_t (*)(int, const void*, size_t, off_t);
  return next<pwrite_function>("pwrite")(descriptor, data, shortened(descriptor, size), offset);
}

ssize_t pwrite64(int descriptor, const void* data, size_t size, off_t offset)
    __attribute__((alias("pwrite")));
}
