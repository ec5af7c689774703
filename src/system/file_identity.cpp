/*
 * Identifies files by device and inode number, so that different paths or descriptors can be
 * recognised as one file. A failed system call gives no identity instead of an error.
 */
#include "system/file_identity.hpp"

#include <sys/stat.h>

namespace gronfel_detail {
namespace {

std::pair<std::uint64_t, std::uint64_t> identity_from(const struct stat& status) noexcept {
  return {status.st_dev, status.st_ino};
}

}  // namespace

file_identity identity_of(int descriptor) noexcept {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::nullopt;
  return identity_from(status);
}

file_identity identity_if_named(const std::string& path, const file_identity& remembered) noexcept {
  struct stat status {};
  // stat follows symbolic links, so a link to the remembered file counts as that file.
  if (!remembered || ::stat(path.c_str(), &status) != 0) return std::nullopt;
  if (identity_from(status) != *remembered) return std::nullopt;
  return remembered;
}

}  // namespace gronfel_detail
