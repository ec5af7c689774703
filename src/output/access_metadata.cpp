#include "output/access_metadata.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "system/portable.hpp"
#if !GRONFEL_PORTABLE
#include <sys/xattr.h>
#endif

namespace gronfel_detail {
namespace {

// The ACL that the kernel keeps as an attribute; it carries the mask of the group class.
constexpr const char* access_acl = "system.posix_acl_access";

// Attributes that vouch for the old content, which a new content must not inherit.
constexpr std::array<std::string_view, 2> content_seals = {"security.ima", "security.evm"};

bool is_content_seal(std::string_view name) {
  for (const std::string_view seal : content_seals) {
    if (name == seal) return true;
  }
  return false;
}

// Labels and privileges that the kernel gives only to a process allowed to set them: where it
// is not, the new file has what the system gives any new file, never more.
bool kept_where_permitted(std::string_view name) {
  return name.starts_with("security.") || name.starts_with("trusted.");
}

#if GRONFEL_PORTABLE
// A system without extended attributes answers as a file system without them does.
ssize_t unsupported() {
  errno = ENOTSUP;
  return -1;
}
ssize_t list_attributes(const char*, char*, std::size_t) { return unsupported(); }
ssize_t get_attribute(const char*, const char*, void*, std::size_t) { return unsupported(); }
int remove_attribute(int, const char*) { return static_cast<int>(unsupported()); }
int set_attribute(int, const char*, const void*, std::size_t) {
  return static_cast<int>(unsupported());
}
#else
ssize_t list_attributes(const char* path, char* out, std::size_t size) {
  return ::listxattr(path, out, size);
}
ssize_t get_attribute(const char* path, const char* name, void* out, std::size_t size) {
  return ::getxattr(path, name, out, size);
}
int remove_attribute(int descriptor, const char* name) { return ::fremovexattr(descriptor, name); }
int set_attribute(int descriptor, const char* name, const void* value, std::size_t size) {
  return ::fsetxattr(descriptor, name, value, size, 0);
}
#endif

bool refused(int error_number) {
  return error_number == EPERM || error_number == EACCES || error_number == ENOTSUP;
}

// Reads an attribute list or value into text, growing it while the file's attributes change.
template <typename read_function>
int read_sized(std::string& text, read_function read) {
  for (;;) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) return errno;
    text.resize(static_cast<std::size_t>(size));
    const ssize_t got = read(text.data(), text.size());
    if (got >= 0) {
      text.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

int read_attributes(const std::string& path, access_metadata& metadata) {
  std::string names;
  const int listed = read_sized(names, [&path](char* out, std::size_t size) {
    return list_attributes(path.c_str(), out, size);
  });
  // A file system without attributes has none to keep.
  if (listed == ENOTSUP) return 0;
  if (listed != 0) return listed;
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.empty() || is_content_seal(name)) continue;
    std::string value;
    const int read = read_sized(value, [&path, &name](char* out, std::size_t size) {
      return get_attribute(path.c_str(), name.c_str(), out, size);
    });
    if (read == ENODATA || (read != 0 && kept_where_permitted(name) && refused(read))) continue;
    if (read != 0) return read;
    metadata.attributes.emplace_back(name, std::move(value));
  }
  return 0;
}

bool has_attribute(const access_metadata& metadata, std::string_view name) {
  for (const auto& attribute : metadata.attributes) {
    if (attribute.first == name) return true;
  }
  return false;
}

// Root hands the file to the old owner; anyone else keeps at least the old group, as the owner
// of a file may give it any group of their own, and becomes the owner of a file they could write,
// unless its setuid bit would then run it as them.
int keep_owner(int descriptor, const access_metadata& metadata) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return errno;
  if (status.st_uid == metadata.owner && status.st_gid == metadata.group) return 0;
  if (::fchown(descriptor, metadata.owner, metadata.group) == 0) return 0;
  if (errno != EPERM || ::geteuid() == 0) return errno;
  if ((metadata.mode & S_ISUID) != 0 && status.st_uid != metadata.owner) return EPERM;
  if (::fchown(descriptor, static_cast<uid_t>(-1), metadata.group) == 0) return 0;
  return errno;
}

int keep_attributes(int descriptor, const access_metadata& metadata) {
  // An ACL the new file took from its directory's default ACL would grant what the old did not.
  if (!has_attribute(metadata, access_acl) && remove_attribute(descriptor, access_acl) != 0 &&
      errno != ENODATA && errno != ENOTSUP) {
    return errno;
  }
  for (const auto& [name, value] : metadata.attributes) {
    if (set_attribute(descriptor, name.c_str(), value.data(), value.size()) == 0) continue;
    if (kept_where_permitted(name) && refused(errno)) continue;
    return errno;
  }
  return 0;
}

// Set last and then checked: the kernel drops a setgid bit it does not allow without a word.
int keep_mode(int descriptor, const access_metadata& metadata) {
  const mode_t wanted = metadata.mode & 07777;
  if (::fchmod(descriptor, wanted) != 0) return errno;
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return errno;
  return (status.st_mode & 07777) == wanted ? 0 : EPERM;
}

}  // namespace

int read_access_metadata(const std::string& path, const struct stat& status,
                         access_metadata& metadata) {
  metadata.owner = status.st_uid;
  metadata.group = status.st_gid;
  metadata.mode = status.st_mode;
  return read_attributes(path, metadata);
}

int apply_access_metadata(int descriptor, const access_metadata& metadata) {
  if (const int error_number = keep_owner(descriptor, metadata); error_number != 0) {
    return error_number;
  }
  if (const int error_number = keep_attributes(descriptor, metadata); error_number != 0) {
    return error_number;
  }
  return keep_mode(descriptor, metadata);
}

}  // namespace gronfel_detail
