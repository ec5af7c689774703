// A folder of a test's own on tmpfs, where a file's pages are memory, for the tests of tables
// that count as memory.
#pragma once

#include <sys/vfs.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace memory_folder {

// Whether the folder's file system keeps its files in memory alone (tmpfs, ramfs).
inline bool in_memory(const std::filesystem::path& folder) {
  struct statfs status {};
  if (::statfs(folder.c_str(), &status) != 0) return false;
  const auto type = static_cast<unsigned long>(status.f_type);
  return type == 0x01021994ul || type == 0x858458f6ul;
}

// A new folder in /dev/shm, removed with its files; empty() where /dev/shm is not tmpfs.
class folder {
 public:
  folder() {
    if (!in_memory("/dev/shm")) return;
    std::string name = "/dev/shm/gronfel_memory_XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~folder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  folder(const folder&) = delete;
  folder& operator=(const folder&) = delete;

  bool empty() const { return path_.empty(); }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace memory_folder
