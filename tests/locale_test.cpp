// Numbers in the file are read with the C locale's rules whatever locale the host program set.
#include <gtest/gtest.h>
#include <locale.h>

#include <clocale>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fixture.hpp"
#include "gronfel/gronfel.hpp"
#include "run_binary.hpp"
#include "test_support.hpp"

// The C library keeps the search path of LOCPATH for the life of the process, which the leak
// checker of the sanitizer builds would report.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:argz_add_sep\n"; }

namespace {

// A decimal-comma locale built for the test, set for the whole process while it lives.
class decimal_comma_locale {
 public:
  decimal_comma_locale() {
    const std::string built = dir.file("de_DE.UTF-8");
    if (run_binary::process({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", built})
            .wait()
            .status != 0) {
      return;
    }
    ::setenv("LOCPATH", dir.path().c_str(), 1);
    ready = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }
  ~decimal_comma_locale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  decimal_comma_locale(const decimal_comma_locale&) = delete;
  decimal_comma_locale& operator=(const decimal_comma_locale&) = delete;

  bool ready = false;

 private:
  fixture::temp_dir dir;
};

std::string table_of(const std::string& file, unsigned threads) {
  const fixture::temp_dir dir;
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(file.data()),
                                             file.size());
  gronfel::open("input.dat", bytes).write_table(dir.file("out.txt"), threads);
  return fixture::read_file(dir.file("out.txt"));
}

TEST(locale, a_host_with_a_decimal_comma_gets_the_same_table) {
  const decimal_comma_locale host;
  if (!host.ready) GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 (Debian: locales)";
  // The locale is in effect: the C library itself now stops at the point.
  ASSERT_EQ(std::strtod("0.5", nullptr), 0.0);
  EXPECT_EQ(table_of(test_support::typical_file(), 1), test_support::typical_table);
  // A thread's own locale, as uselocale sets it, is the host's choice as well.
  const locale_t comma = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", locale_t{});
  ASSERT_NE(comma, locale_t{});
  const locale_t previous = ::uselocale(comma);
  EXPECT_EQ(table_of(test_support::typical_file(), 1), test_support::typical_table);
  ::uselocale(previous);
  ::freelocale(comma);
}

}  // namespace
