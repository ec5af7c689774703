/*
 * Notices when an input file changes during a run and words the warning for one that looks cut
 * short. An input_watch records a regular file's state when built, so build it before the reader
 * starts. Without a descriptor its checks pass.
 */
#include "library_pending.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "memory_model.hpp"

namespace gronfel_python {
namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

[[noreturn]] void changed(const std::string& path) {
  throw gronfel_error(path + ": the input changed while it was read");
}

}  // namespace

input_watch::input_watch(const std::string& path) : path(path) {
  // A file that cannot be opened is left to the reader, which says why; a FIFO is never opened
  // here, as that would let its writer start before the reader is there.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return;
  // O_NONBLOCK keeps this from hanging if a FIFO took the path after the stat above.
  const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (opened < 0) return;
  if (::fstat(opened, &before) == 0 && S_ISREG(before.st_mode)) {
    descriptor = opened;
    return;
  }
  ::close(opened);
}

input_watch::~input_watch() {
  if (descriptor >= 0) ::close(descriptor);
}

void input_watch::check_unchanged() const {
  if (descriptor < 0) return;
  struct stat now {};
  // Looks up the path again, so a file renamed over it counts as changed too; the open descriptor
  // keeps the old inode number from being reused.
  if (::stat(path.c_str(), &now) != 0 || !same_file(before, now)) changed(path);
}

bool input_watch::ends_with_semicolon() const {
  if (descriptor < 0) return true;
  // An empty file has no last byte; the offset below would be -1.
  if (before.st_size == 0) return false;
  char last = 0;
  if (::pread(descriptor, &last, 1, before.st_size - 1) != 1) changed(path);
  return last == ';';
}

std::string stand_in_cut_file_warning(const gronfel& reader, const input_watch& watch) {
  const std::string& name = reader.input_name();
  if (reader.segment_size("datas marker") == 0) {
    return name + ": warning: the file has no |CS block: 0 sample bytes converted";
  }
  if (watch.ends_with_semicolon()) return {};
  // Needs read_channel first, as sample_count() is 0 before it. 1000 samples give 4000 bytes for
  // code 7, 2000 for code 4.
  const std::uint64_t bytes = reader.sample_count() * (reader.type_code() == 7  ? 4
                                                       : reader.type_code() < 5 ? 2
                                                                                : 8);
  return name + ": warning: the file does not end with the data block's ';' (cut short?): " +
         std::to_string(bytes) + " sample bytes converted";
}

void check_memory_for_values(const std::string& path, std::uint64_t count) {
  gronfel_detail::check_memory(path, gronfel_detail::memory_model::value_bytes(count));
}

}  // namespace gronfel_python
