// The function a preloaded shim stands in front of, for the shims of the tests.
#pragma once

#include <dlfcn.h>

namespace shim {

// The next definition of `name` after the shim's own: the C library's, as a rule.
template <typename function>
function next(const char* name) {
  return reinterpret_cast<function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace shim
