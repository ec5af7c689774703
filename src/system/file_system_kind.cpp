#include "system/file_system_kind.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <optional>

namespace gronfel_detail {
namespace {

// The kernel's own numbers for the file systems (f_type of statfs), as linux/magic.h gives them.
constexpr long tmpfs_magic = 0x01021994;
constexpr long ramfs_magic = static_cast<long>(0x858458f6);
constexpr std::array<long, 7> made_up_magics = {
    0x9fa0,      // procfs
    0x62656572,  // sysfs
    0x0027e0eb,  // cgroup
    0x63677270,  // cgroup2
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
};

std::optional<long> file_system_type(int descriptor) noexcept {
  struct statfs status {};
  if (::fstatfs(descriptor, &status) != 0) return std::nullopt;
  return static_cast<long>(status.f_type);
}

}  // namespace

bool in_memory_file(int descriptor) noexcept {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const std::optional<long> type = file_system_type(descriptor);
  return type && (*type == tmpfs_magic || *type == ramfs_magic);
}

bool made_up_by_kernel(int descriptor) noexcept {
  const std::optional<long> type = file_system_type(descriptor);
  return type &&
         std::find(made_up_magics.begin(), made_up_magics.end(), *type) != made_up_magics.end();
}

}  // namespace gronfel_detail
