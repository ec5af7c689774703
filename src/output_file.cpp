#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "gronfel_error.hpp"

namespace gronfel_detail {
namespace {

// The file a chain of symbolic links names; that file, not the link, is replaced.
std::string resolve_links(std::string path, int& error_number) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::error_code code;
    const std::filesystem::path link = std::filesystem::read_symlink(path, code);
    if (code) {
      error_number = code.value();
      return path;
    }
    path = link.is_absolute() ? link.string()
                              : (std::filesystem::path(path).parent_path() / link).string();
  }
  error_number = ELOOP;
  return path;
}

std::filesystem::path directory_of(const std::filesystem::path& target_path) {
  std::filesystem::path directory = target_path.parent_path();
  if (directory.empty()) directory = ".";
  return directory;
}

std::string temporary_pattern(const std::string& target) {
  const std::filesystem::path target_path(target);
  const std::filesystem::path directory = directory_of(target_path);
  // Keep the temporary name within the file system's name limit.
  std::string name(".");
  name.append(target_path.filename().string(), 0, 200);
  name.append(".gronfel-XXXXXX");
  return (directory / name).string();
}

// A file that has no name until it is complete, so that a killed run leaves nothing behind; -1
// where the file system or a missing /proc cannot give it a name later.
int open_unnamed(const std::string& target) {
#ifdef O_TMPFILE
  if (::access("/proc/self/fd", X_OK) != 0) return -1;
  return ::open(directory_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
  static_cast<void>(target);
  return -1;
#endif
}

mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

output_file::output_file(const std::string& output_path) : path(output_path) {
  int error_number = 0;
  target = resolve_links(path, error_number);
  if (error_number != 0) fail(error_number);

  struct stat status {};
  const bool exists = ::stat(target.c_str(), &status) == 0;
  if (exists && !S_ISREG(status.st_mode)) {
    descriptor = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (descriptor < 0) fail(errno);
    in_place = true;
    return;
  }

  // Replacing a file its owner made read-only would get round the permission that opening it
  // for writing respects.
  if (exists && ::access(target.c_str(), W_OK) != 0) fail(errno);
  descriptor = open_unnamed(target);
  unnamed = descriptor >= 0;
  if (!unnamed) {
    std::string pattern = temporary_pattern(target);
    descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor < 0) fail(errno);
    temporary = pattern;
  }
  if (exists) {
    // Root hands the file back to its owner; for anyone else this fails harmlessly.
    const bool same_owner = ::fchown(descriptor, status.st_uid, status.st_gid) == 0;
    static_cast<void>(same_owner);
    if (::fchmod(descriptor, status.st_mode & 07777) != 0) fail(errno);
  } else if (::fchmod(descriptor, new_file_mode()) != 0) {
    fail(errno);
  }
}

output_file::~output_file() { discard(); }

void output_file::reserve(std::uint64_t bytes) noexcept {
#if defined(FALLOC_FL_KEEP_SIZE)
  // Blocks allocated up front spare the file system a reservation for every page written, which
  // is much of the cost of a large buffered write; the size still grows only with the writes.
  if (in_place || bytes == 0 ||
      bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return;
  }
  const int result = ::fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
  static_cast<void>(result);
#else
  static_cast<void>(bytes);
#endif
}

void output_file::write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(descriptor, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void output_file::commit() {
  if (unnamed) link_unnamed();
  const int closing = descriptor;
  descriptor = -1;
  if (::close(closing) != 0 && errno != EINTR) fail(errno);
  if (!temporary.empty()) {
    if (std::rename(temporary.c_str(), target.c_str()) != 0) fail(errno);
    temporary.clear();
  }
}

void output_file::link_unnamed() {
  // The finished file gets a hidden name beside the target; the rename then replaces the target.
  const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
  std::string stem = temporary_pattern(target);
  stem.resize(stem.size() - 6);
  for (int attempt = 0;; ++attempt) {
    std::string name = stem + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporary = std::move(name);
      return;
    }
    if (errno != EEXIST || attempt == 100) fail(errno);
  }
}

void output_file::fail(int error_number) {
  discard();
  throw gronfel_error("cannot write '" + path + "': " + std::strerror(error_number), path,
                      error_number);
}

void output_file::discard() noexcept {
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
  if (!temporary.empty()) ::unlink(temporary.c_str());
  temporary.clear();
}

}  // namespace gronfel_detail
