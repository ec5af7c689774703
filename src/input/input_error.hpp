#pragma once

#include <cstring>
#include <string>

#include "gronfel/gronfel_error.hpp"
#include "input/one_line_name.hpp"

namespace gronfel_detail {

// Every diagnostic about the input begins with its name as given, as GNU tools do, on one line.
[[noreturn]] inline void fail(const std::string& path, const std::string& message) {
  throw gronfel_error(one_line_name(path) + ": " + message);
}

inline void check(bool condition, const std::string& path, const char* condition_text) {
  if (!condition) fail(path, condition_text);
}

// A failure of the system keeps the text of what failed whole and adds the system's reason.
[[noreturn]] inline void system_failure(const char* what, const std::string& path,
                                        int error_number) {
  throw gronfel_error(one_line_name(path) + ": " + what + ": " + std::strerror(error_number), path,
                      error_number);
}

}  // namespace gronfel_detail
