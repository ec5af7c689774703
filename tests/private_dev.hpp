// Gives the test process, and every program it starts, a /dev of its own: a test that writes to
// /dev/stdout, /dev/fd/N or a device then cannot replace a file of the machine, whatever fault
// the converter has. Also the private mounts a test needs to show made-up system files.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {
namespace private_dev_detail {

inline std::string failed(const std::string& what) {
  return "no private /dev for the test (" + what + ": " + std::strerror(errno) + ")";
}

inline bool write_text(const char* path, const std::string& text) {
  const int descriptor = ::open(path, O_WRONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool written =
      ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(descriptor);
  return written;
}

inline std::string mount_namespace() {
  char link[256];
  const ssize_t size = ::readlink("/proc/self/ns/mnt", link, sizeof link);
  return size > 0 ? std::string(link, static_cast<std::size_t>(size)) : std::string();
}

// A mount namespace of this process's own; root needs no user namespace for it, anyone else
// maps their own ids into one.
inline std::optional<std::string> unshare_mounts() {
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  const std::string before = mount_namespace();
  if (user == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare of the mount namespace");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare of a user namespace");
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map",
                    std::to_string(user) + " " + std::to_string(user) + " 1") ||
        !write_text("/proc/self/gid_map",
                    std::to_string(group) + " " + std::to_string(group) + " 1")) {
      return failed("the user namespace's id maps");
    }
  }
  // The mounts below must never reach the machine's namespace.
  if (before.empty() || mount_namespace() == before) {
    errno = EPERM;
    return failed("a mount namespace apart from the machine's");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed("private mount propagation");
  }
  return std::nullopt;
}

// A tmpfs over /dev with the devices the tests use bound in from the machine's and the links to
// this process's descriptors that every system has.
inline std::optional<std::string> mount_own_dev() {
  std::vector<std::pair<std::string, int>> devices;
  for (const char* name : {"null", "zero", "full", "random", "urandom"}) {
    const int descriptor = ::open((std::string("/dev/") + name).c_str(), O_PATH | O_CLOEXEC);
    if (descriptor >= 0) devices.emplace_back(name, descriptor);
  }
  std::optional<std::string> failure;
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m") != 0) {
    failure = failed("a tmpfs over /dev");
  }
  for (const auto& [name, descriptor] : devices) {
    const std::string path = "/dev/" + name;
    const std::string source = "/proc/self/fd/" + std::to_string(descriptor);
    if (!failure) {
      const int placeholder = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (placeholder >= 0) ::close(placeholder);
      if (placeholder < 0 ||
          ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        failure = failed("binding " + path);
      }
    }
    ::close(descriptor);
  }
  if (failure) return failure;
  const std::pair<const char*, const char*> links[] = {{"/proc/self/fd", "/dev/fd"},
                                                       {"/proc/self/fd/0", "/dev/stdin"},
                                                       {"/proc/self/fd/1", "/dev/stdout"},
                                                       {"/proc/self/fd/2", "/dev/stderr"}};
  for (const auto& [text, path] : links) {
    if (::symlink(text, path) != 0) return failed(std::string("the link ") + path);
  }
  if (::mkdir("/dev/shm", 01777) != 0 || ::chmod("/dev/shm", 01777) != 0) {
    return failed("/dev/shm");
  }
  return std::nullopt;
}

}  // namespace private_dev_detail

// Puts this process in a mount namespace of its own, once, for a test to mount made-up files
// over the machine's; nothing once done, else why it cannot be. Call it while the process has
// a single thread.
inline std::optional<std::string> private_mounts() {
  static const std::optional<std::string> outcome = private_dev_detail::unshare_mounts();
  return outcome;
}

// Puts this process in a mount namespace of its own with a /dev of its own, once; the programs
// it starts from then on share them. Nothing once done, else why it cannot be, for the test to
// skip with: call it first thing in the test, while the process has a single thread, as
//   if (const auto reason = test_support::private_dev()) GTEST_SKIP() << *reason;
inline std::optional<std::string> private_dev() {
  static const std::optional<std::string> outcome = [] {
    if (const auto failure = private_mounts()) return failure;
    return private_dev_detail::mount_own_dev();
  }();
  return outcome;
}

}  // namespace test_support
