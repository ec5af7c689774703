// Runs the current test again as an unprivileged user, for checks that root would pass by
// ignoring file permissions.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fixture.hpp"
#include "run_binary.hpp"

namespace test_support {

// As root, call as `return rerun_unprivileged(...)` from the test: the rerun's result becomes
// the test's. Skips when that user cannot reach the test program, the converter, the files in
// readable or a scratch directory; a rerun that skips skips this test with its reason.
inline void rerun_unprivileged(const std::vector<std::string>& readable = {}) {
  namespace fs = std::filesystem;
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};
  std::error_code code;
  const std::string self = fs::read_symlink("/proc/self/exe", code).string();
  if (code) GTEST_SKIP() << "no /proc/self/exe to name this test program";
  if (!fs::exists(as_nobody.front())) GTEST_SKIP() << "no setpriv to drop root";
  // Writable by that user; the check below finds out whether it can reach it through the parents.
  const fixture::temp_dir scratch;
  fs::permissions(scratch.path(), fs::perms::all | fs::perms::sticky_bit);
  std::vector<std::vector<std::string>> reachable;
  for (const std::string& program : {self, std::string(GRONFEL_BINARY)}) {
    reachable.push_back({"/usr/bin/test", "-x", program});
  }
  for (const std::string& file : readable) reachable.push_back({"/usr/bin/test", "-r", file});
  reachable.push_back({"/usr/bin/test", "-w", scratch.path().string()});
  for (std::vector<std::string> check : reachable) {
    check.insert(check.begin(), as_nobody.begin(), as_nobody.end());
    if (run_binary::process(check).wait().status != 0) {
      GTEST_SKIP() << "an unprivileged user cannot reach " << check.back();
    }
  }
  const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> command = as_nobody;
  command.push_back(self);
  command.push_back(std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name());
  // GTEST_OUTPUT emptied, so that the rerun writes no report over this run's.
  const run_binary::outcome result =
      run_binary::process(
          command, {.environment = {"TEST_TMPDIR=" + scratch.path().string(), "GTEST_OUTPUT="}})
          .wait();
  if (result.status == 0 && result.out.find("[  SKIPPED ]") != std::string::npos) {
    GTEST_SKIP() << "skipped when run unprivileged:\n" << result.out;
  }
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[       OK ]"), std::string::npos) << result.out;
}

}  // namespace test_support
