/*
 * Writes doubles as text into the caller's character range and returns the end of what was
 * written, with no terminating null. Normally std::to_chars does the work; under GRONFEL_PORTABLE
 * the same two functions are built on snprintf and strtod, run in the C locale. There the shortest
 * form is found by trying one digit more at a time until the text reads back as the same value,
 * and its digits are then laid out in fixed or scientific notation.
 */
#include "system/float_chars.hpp"

#include "system/portable.hpp"

#if GRONFEL_PORTABLE
#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#else
#include <charconv>
#endif

namespace gronfel_detail {

#if GRONFEL_PORTABLE
namespace {

// printf and strtod use '.' whatever locale the host program chose.
class c_locale_scope {
 public:
  // uselocale changes the calling thread alone, so the host's other threads keep their locale; the
  // destructor puts the previous one back on every way out.
  c_locale_scope() : previous(::uselocale(c_locale())) {}
  ~c_locale_scope() { ::uselocale(previous); }
  c_locale_scope(const c_locale_scope&) = delete;
  c_locale_scope& operator=(const c_locale_scope&) = delete;

 private:
  static locale_t c_locale() {
    // Made once, on first use, and never freed, since all later scopes share it.
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    return c != locale_t{} ? c : LC_GLOBAL_LOCALE;
  }
  locale_t previous;
};

char* copy_text(const std::string& text, char* first, char* last) {
  // Text longer than the range is cut at last rather than written past it.
  const std::size_t size = std::min(text.size(), static_cast<std::size_t>(last - first));
  std::copy_n(text.data(), size, first);
  return first + size;
}

std::string printed(const char* format, int precision, double value) {
  // The first call only measures. The extra character is room for the null that snprintf writes,
  // and pop_back drops it again.
  const int size = std::snprintf(nullptr, 0, format, precision, value);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, precision, value);
  text.pop_back();
  return text;
}

// The digits and the decimal exponent of the scientific text "d.ddde+XX".
struct decimal_form {
  std::string digits;
  int exponent = 0;
};

// Trailing zeros are dropped as they carry no value: "1.500e+03" gives the digits "15" and the
// exponent 3. The last remaining digit stays even if it is a zero.
decimal_form decimal_of(const std::string& scientific) {
  decimal_form form;
  const std::size_t e = scientific.find('e');
  for (std::size_t i = 0; i < e; ++i) {
    if (scientific[i] >= '0' && scientific[i] <= '9') form.digits += scientific[i];
  }
  form.exponent = std::atoi(scientific.c_str() + e + 1);
  while (form.digits.size() > 1 && form.digits.back() == '0') form.digits.pop_back();
  return form;
}

// The next decimal up with as many digits, as scientific text.
std::string next_up(const std::string& scientific) {
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  int exponent = std::atoi(scientific.c_str() + e + 1);
  std::size_t at = digits.size();
  while (at > 0 && digits[at - 1] == '9') digits[--at] = '0';
  // All digits were nines and are now zeros, so the carry needs a new leading 1 and the count is
  // kept by dropping a zero: "9.99e+02" becomes "1.00e3". Otherwise the digit before the nines
  // goes up: "1.29e+00" becomes "1.30e0".
  if (at == 0) {
    digits.insert(digits.begin(), '1');
    digits.pop_back();
    ++exponent;
  } else {
    ++digits[at - 1];
  }
  std::string text(digits, 0, 1);
  if (digits.size() > 1) text.append(1, '.').append(digits, 1);
  return text.append("e").append(std::to_string(exponent));
}

// The shortest decimal that reads back as value: the fewest digits, and of those the nearest.
decimal_form shortest_decimal(double magnitude) {
  // Below a power of two the doubles lie twice as close as above it, so there the nearest
  // decimal of a length may miss while the next one up still reads back.
  const bool power_of_two = (bit_cast<std::uint64_t>(magnitude) & ((1ull << 52) - 1)) == 0;
  std::string nearest;
  // The precision counts digits after the point, so this tries 1 to 17 digits; 17 are enough to
  // read any double back exactly.
  for (int precision = 0; precision < 17; ++precision) {
    nearest = printed("%.*e", precision, magnitude);
    if (std::strtod(nearest.c_str(), nullptr) == magnitude) return decimal_of(nearest);
    if (!power_of_two) continue;
    const std::string above = next_up(nearest);
    if (std::strtod(above.c_str(), nullptr) == magnitude) return decimal_of(above);
  }
  return decimal_of(printed("%.*e", 16, magnitude));
}

// The exponent places the point: the digits "15" give 0.0015 for exponent -3, 1.5 for 0 and 1500
// for 3.
std::string fixed_of(const decimal_form& form) {
  const int count = static_cast<int>(form.digits.size());
  std::string text;
  if (form.exponent < 0) {
    text.append("0.").append(static_cast<std::size_t>(-form.exponent - 1), '0');
    return text.append(form.digits);
  }
  if (form.exponent + 1 >= count) {
    text.append(form.digits);
    return text.append(static_cast<std::size_t>(form.exponent + 1 - count), '0');
  }
  const std::size_t point = static_cast<std::size_t>(form.exponent + 1);
  text.append(form.digits, 0, point).append(1, '.');
  return text.append(form.digits, point);
}

std::string scientific_of(const decimal_form& form) {
  std::string text(form.digits, 0, 1);
  if (form.digits.size() > 1) text.append(1, '.').append(form.digits, 1);
  const int magnitude = form.exponent < 0 ? -form.exponent : form.exponent;
  text.append(form.exponent < 0 ? "e-" : "e+");
  // At least two exponent digits, as printf writes them: 1.5e+07.
  if (magnitude < 10) text.append(1, '0');
  return text.append(std::to_string(magnitude));
}

}  // namespace

char* fixed_chars(char* first, char* last, double value, int precision) {
  const c_locale_scope numbers;
  return copy_text(printed("%.*f", precision, value), first, last);
}

char* shortest_chars(char* first, char* last, double value) {
  const c_locale_scope numbers;
  // The sign is taken from the top bit, since a comparison with 0 would miss it on -0.0 and on a
  // NaN. All that follows works on the magnitude.
  const std::uint64_t bits = bit_cast<std::uint64_t>(value);
  std::string text((bits >> 63) != 0 ? "-" : "");
  const double magnitude = std::fabs(value);
  if (std::isnan(magnitude)) return copy_text(text.append("nan"), first, last);
  if (std::isinf(magnitude)) return copy_text(text.append("inf"), first, last);
  if (magnitude == 0) return copy_text(text.append("0"), first, last);
  const decimal_form form = shortest_decimal(magnitude);
  // A whole number in fixed notation takes as many characters exactly, and exact is nearer.
  const bool whole = form.exponent + 1 >= static_cast<int>(form.digits.size());
  const std::string fixed = whole ? printed("%.*f", 0, magnitude) : fixed_of(form);
  const std::string scientific = scientific_of(form);
  // Lengths are compared without the sign, which both forms share. 10000 ties with 1e+04 at five
  // characters and stays fixed, while 100000 becomes 1e+05.
  return copy_text(text.append(fixed.size() <= scientific.size() ? fixed : scientific), first,
                   last);
}

#else

char* fixed_chars(char* first, char* last, double value, int precision) {
  return std::to_chars(first, last, value, std::chars_format::fixed, precision).ptr;
}

char* shortest_chars(char* first, char* last, double value) {
  // Without a format argument to_chars picks the shorter notation itself.
  return std::to_chars(first, last, value).ptr;
}

#endif

}  // namespace gronfel_detail
