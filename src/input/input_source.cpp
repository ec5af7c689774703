#include "input/input_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "input/input_error.hpp"
#include "system/file_system_kind.hpp"
#include "system/memory_model.hpp"
#include "system/positional_io.hpp"

namespace gronfel_detail {
namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

[[noreturn]] void changed_under_the_run(const std::string& name) {
  fail(name, "the input changed while it was read");
}

}  // namespace

input_source::input_source(std::string path) : input_name(std::move(path)) {
  const int opened = ::open(input_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (opened < 0) system_failure("fin.good() && \"failed to open file\"", input_name, errno);
  struct stat status {};
  // A file of procfs or sysfs gives a size that is not its length: it is read whole, as a pipe.
  if (::fstat(opened, &status) == 0 && S_ISREG(status.st_mode) && !made_up_by_kernel(opened)) {
    descriptor = opened;
    total = static_cast<std::uint64_t>(status.st_size);
    opened_identity = identity_of(opened);
    modified = status.st_mtim;
    status_changed = status.st_ctim;
    return;
  }
  try {
    read_stream(opened);
  } catch (...) {
    ::close(opened);
    throw;
  }
  opened_identity = identity_of(opened);
  ::close(opened);
}

input_source::input_source(std::string name, std::span<const unsigned char> bytes)
    : input_name(std::move(name)), total(bytes.size()), in_memory(bytes) {}

input_source::input_source(std::string name, std::uint64_t size, read_at_function source)
    : input_name(std::move(name)), total(size), read_at(std::move(source)) {}

input_source::~input_source() {
  if (descriptor >= 0) ::close(descriptor);
}

// Reads until the end, into a buffer that doubles whenever it is full.
void input_source::read_stream(int stream) {
  std::size_t filled = 0;
  for (;;) {
    if (filled == owned.size()) {
      const std::size_t grown = filled == 0 ? std::size_t{1} << 16 : filled * 2;
      check_memory(input_name, memory_model::stream_growth_bytes(grown));
      owned.resize(grown);
    }
    const ssize_t got = ::read(stream, owned.data() + filled, owned.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      system_failure("cannot read", input_name, errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  owned.resize(filled);
  owned.shrink_to_fit();
  total = filled;
  in_memory = owned;
}

void input_source::read(std::uint64_t offset, std::span<unsigned char> out) const {
  if (read_at) return read_from_source(offset, out);
  if (descriptor < 0) {
    if (offset > total || out.size() > total - offset) changed_under_the_run(input_name);
    if (!out.empty()) std::memcpy(out.data(), in_memory.data() + offset, out.size());
    return;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got =
        gronfel_detail::read_at(descriptor, out.data() + done, out.size() - done, offset + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      system_failure("cannot read", input_name, errno);
    }
    // The file ends before bytes it had when it was opened.
    if (got == 0) changed_under_the_run(input_name);
    done += static_cast<std::size_t>(got);
  }
}

void input_source::read_from_source(std::uint64_t offset, std::span<unsigned char> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t got = read_at(offset + done, out.subspan(done));
    // The source ends before bytes it had when it was opened.
    if (got == 0 || got > out.size() - done) changed_under_the_run(input_name);
    done += got;
  }
}

void input_source::check_unchanged() const {
  if (descriptor < 0) return;
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) system_failure("cannot read", input_name, errno);
  // A rewrite whose size and modification time were set back (cp -p, rsync -t) still moves the
  // change time, which no caller can set; deleting the file moves it too but leaves its bytes.
  const bool status_moved = status.st_nlink > 0 && !same_time(status.st_ctim, status_changed);
  if (static_cast<std::uint64_t>(status.st_size) != total || !same_time(status.st_mtim, modified) ||
      status_moved) {
    changed_under_the_run(input_name);
  }
  // A file put in its place under the same name is another input, though this one is unchanged.
  struct stat named {};
  if (::stat(input_name.c_str(), &named) == 0 &&
      (named.st_dev != status.st_dev || named.st_ino != status.st_ino)) {
    changed_under_the_run(input_name);
  }
}

}  // namespace gronfel_detail
