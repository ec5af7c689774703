// Runs the current test again in a child that preloads a shim, so that the library's own calls
// inside the test go through it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "run_binary.hpp"

namespace test_support {

// True in the child, where the test's body runs; in this process false once the child's run of
// the test is checked: call as `if (!in_child_with_preload(...)) return;`.
inline bool in_child_with_preload(const std::string& library,
                                  const std::vector<std::string>& settings) {
  if (std::getenv("GRONFEL_TEST_CHILD") != nullptr) return true;
  std::error_code code;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", code).string();
  if (code) {
    ADD_FAILURE() << "cannot find the test program";
    return false;
  }
  const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
  run_binary::options options{.environment = settings, .preload = library};
  options.environment.emplace_back("GRONFEL_TEST_CHILD=1");
  // GTEST_OUTPUT emptied, so that the child writes no report over this run's.
  options.environment.emplace_back("GTEST_OUTPUT=");
  const run_binary::outcome result =
      run_binary::process(
          {self, std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name()},
          options)
          .wait();
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[       OK ]"), std::string::npos) << result.out;
  return false;
}

}  // namespace test_support
