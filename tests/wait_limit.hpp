// Ends the test program when a wait inside it (a thread join, a FIFO's open or read) outlasts
// its limit, naming the test and what it waited for: a blocked thread cannot be interrupted.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

class wait_limit {
 public:
  // what completes "still waiting for ...".
  wait_limit(std::chrono::seconds limit, const std::string& what)
      : message_(message(limit, what)), thread_([this, limit] { watch(limit); }) {}
  wait_limit(const wait_limit&) = delete;
  wait_limit& operator=(const wait_limit&) = delete;
  ~wait_limit() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    thread_.join();
  }

 private:
  static std::string message(std::chrono::seconds limit, const std::string& what) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name =
        test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "(no test)";
    return name + ": still waiting for " + what + " after " + std::to_string(limit.count()) +
           " s\n";
  }

  void watch(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (done_.wait_for(lock, limit, [this] { return finished_; })) return;
    std::fputs(message_.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }

  const std::string message_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace test_support
