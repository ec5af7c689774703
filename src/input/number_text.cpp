/*
 * Turns the text of one element into a 32-bit integer or a double, and a double back into text.
 * Both readers take the same path: copy the view into a terminated string, convert it under a
 * temporary C locale, then check first that anything was read and next that it was in range.
 * Failures of either check meet in one routine that builds the message and throws.
 */
#include "input/number_text.hpp"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "input/findings.hpp"
#include "input/input_error.hpp"
#include "system/float_chars.hpp"
#include "system/memory_model.hpp"

namespace gronfel_detail {
namespace {

// Shows a text in a diagnostic on one line, whatever its bytes.
std::string quoted(std::string_view text) {
  constexpr std::size_t shown = 64;
  static const char digits[] = "0123456789abcdef";
  std::string result = "\"";
  // Shows the first 64 bytes, each as up to four characters: a line feed becomes \x0a. A text of
  // 100 bytes gets ... (100 bytes) after its closing quote.
  for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      result += '\\';
      result += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7f) {
      result += static_cast<char>(byte);
    } else {
      result += "\\x";
      result += digits[byte >> 4];
      result += digits[byte & 0xf];
    }
  }
  result += '"';
  if (text.size() > shown) result += "... (" + std::to_string(text.size()) + " bytes)";
  return result;
}

// The conversion's own text, then where the element is in plain words and what is wrong with it.
[[noreturn]] void conversion_failure(const std::string& path, const char* conversion,
                                     element_position at, const char* problem,
                                     std::string_view text, std::string_view finding) {
  std::string message = std::string(conversion) + ": element " + std::to_string(at.index) +
                        " of \"" + at.name + "\" " + problem + ": " + quoted(text) + " (" +
                        element_label(at) + ")";
  if (!finding.empty()) message.append(": ").append(finding);
  fail(path, message);
}

std::string int_range() {
  return "a whole number from " + std::to_string(std::numeric_limits<std::int32_t>::min()) +
         " to " + std::to_string(std::numeric_limits<std::int32_t>::max()) + " is needed";
}

// Numbers in the file are written with a decimal point whatever locale the host program chose.
class c_numbers {
 public:
  // uselocale switches the calling thread only, so the host's other threads keep their locale.
  c_numbers() : previous(::uselocale(c_locale())) {}
  ~c_numbers() { ::uselocale(previous); }
  c_numbers(const c_numbers&) = delete;
  c_numbers& operator=(const c_numbers&) = delete;

 private:
  static locale_t c_locale() {
    // Made once and kept until the process ends. If newlocale fails, the conversion follows the
    // global locale instead.
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    return c != locale_t{} ? c : LC_GLOBAL_LOCALE;
  }
  locale_t previous;
};

// strtol and strtod read up to a terminator, which a view into the input does not have.
std::string terminated(const std::string& path, std::string_view text) {
  // Only a pathological header holds a number this long.
  if (text.size() > (std::size_t{1} << 20)) check_memory(path, text.size());
  return std::string(text);
}

}  // namespace

std::int32_t to_int(const std::string& path, std::string_view element, element_position at,
                    std::string_view missing) {
  const std::string text = terminated(path, element);
  char* end = nullptr;
  long value = 0;
  int error = 0;
  {
    // The scope restores the caller's locale before a check can throw, and errno is copied before
    // the destructor's uselocale could change it.
    const c_numbers numbers;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    error = errno;
  }
  // Empty or blank text leaves end at the start. Text after a number is ignored: 12abc gives 12.
  if (end == text.c_str()) {
    conversion_failure(path, "stoi", at, "holds no number", element, missing);
  }
  // Where long has 64 bits, 3000000000 converts without ERANGE and the comparison catches it;
  // where it has 32, ERANGE does.
  if (error == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    conversion_failure(path, "stoi", at, "is out of range", element, int_range());
  }
  return static_cast<std::int32_t>(value);
}

double to_double(const std::string& path, std::string_view element, element_position at,
                 std::string_view missing) {
  const std::string text = terminated(path, element);
  char* end = nullptr;
  double value = 0;
  int error = 0;
  {
    const c_numbers numbers;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    error = errno;
  }
  if (end == text.c_str()) {
    conversion_failure(path, "stod", at, "holds no number", element, missing);
  }
  // 1e999 comes back as infinity and 1e-999 as 0, both with ERANGE. A written inf or nan sets no
  // ERANGE and is returned as it is.
  if (error == ERANGE) {
    conversion_failure(path, "stod", at, "is out of range", element,
                       std::isinf(value) ? "it is too large for a 64-bit float"
                                         : "it is too close to 0 for a 64-bit float");
  }
  return value;
}

std::string shortest(double value) {
  char text[32];
  return std::string(text, shortest_chars(text, text + sizeof text, value));
}

}  // namespace gronfel_detail
