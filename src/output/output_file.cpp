#include "output/output_file.hpp"

#include <fcntl.h>

#include "system/portable.hpp"
#if !GRONFEL_PORTABLE
#include <sys/random.h>
#endif
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "gronfel/gronfel_error.hpp"
#include "input/one_line_name.hpp"
#include "output/access_metadata.hpp"
#include "system/file_system_kind.hpp"
#include "system/portable.hpp"
#include "system/positional_io.hpp"
#include "system/signals_blocked.hpp"

namespace gronfel_detail {
namespace {

// Bytes of the target's name kept in a temporary name, within the usual 255-byte name limit.
constexpr std::size_t kept_name_bytes = 200;
// Random letters that end a temporary name, as many as mkstemp puts there.
constexpr std::size_t random_letters = 6;
// Names tried before a directory full of clashing temporary names is given up.
constexpr int naming_attempts = 100;
// Symbolic links followed before the path counts as a loop, as the kernel counts them.
constexpr int link_hops = 40;
// Outputs that can publish a temporary name at once; one more is written unpublished.
constexpr std::size_t slot_count = 8;
// The longest path the system takes, with its terminating zero.
constexpr std::size_t slot_name_bytes = 4096;

enum slot_state : int { slot_free, slot_claimed, slot_ready };

struct published_name {
  std::atomic<int> state{slot_free};
  char name[slot_name_bytes];
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slot states");

// Names of the temporary files in progress, where a signal handler can find them.
published_name published[slot_count];

int publish(const std::string& name) noexcept {
  if (name.size() >= slot_name_bytes) return -1;
  for (std::size_t slot = 0; slot < slot_count; ++slot) {
    int expected = slot_free;
    if (!published[slot].state.compare_exchange_strong(expected, slot_claimed)) continue;
    std::memcpy(published[slot].name, name.c_str(), name.size() + 1);
    published[slot].state.store(slot_ready, std::memory_order_release);
    return static_cast<int>(slot);
  }
  return -1;
}

void unpublish(int slot) noexcept {
  if (slot >= 0) published[slot].state.store(slot_free, std::memory_order_release);
}

// Outputs constructed and not yet in place or destroyed; outputs inside the step that puts their
// table in place; and whether any table was put in place.
std::atomic<int> unfinished_outputs{0};
std::atomic<int> placing_outputs{0};
std::atomic<bool> any_placed{false};

// Marks the step that puts a table in place, for a handler on another thread to wait for.
class placing_scope {
 public:
  placing_scope() noexcept { ++placing_outputs; }
  ~placing_scope() { --placing_outputs; }
  placing_scope(const placing_scope&) = delete;
  placing_scope& operator=(const placing_scope&) = delete;
};

std::filesystem::path directory_of(const std::filesystem::path& target_path) {
  std::filesystem::path directory = target_path.parent_path();
  if (directory.empty()) directory = ".";
  return directory;
}

bool kernel_random(unsigned char* out, std::size_t size) {
#if GRONFEL_PORTABLE
  static_cast<void>(out);
  static_cast<void>(size);
  return false;
#else
  return ::getrandom(out, size, GRND_NONBLOCK) == static_cast<ssize_t>(size);
#endif
}

std::string random_suffix() {
  static constexpr char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, random_letters> bytes{};
  if (!kernel_random(bytes.data(), bytes.size())) {
    // Without the kernel's generator, clock, process and attempt still tell the names apart.
    static std::atomic<std::uint64_t> attempts{0};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t state = static_cast<std::uint64_t>(now.tv_nsec) ^
                          (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                          (static_cast<std::uint64_t>(::getpid()) << 12) ^ attempts++;
    for (unsigned char& byte : bytes) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      byte = static_cast<unsigned char>(state >> 56);
    }
  }
  std::string suffix;
  for (const unsigned char byte : bytes) suffix += letters[byte % (sizeof letters - 1)];
  return suffix;
}

// A fresh hidden name beside the target: ".NAME.gronfel-XXXXXX".
std::string hidden_name(const std::string& target) {
  const std::filesystem::path target_path(target);
  std::string name(".");
  name.append(target_path.filename().string(), 0, kept_name_bytes);
  name += ".gronfel-";
  name += random_suffix();
  return (directory_of(target_path) / name).string();
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether the system names this process's open descriptors under /proc; the one place that
// decides, so that a run without /proc takes the same view everywhere.
bool proc_names_descriptors() { return ::access("/proc/self/fd", X_OK) == 0; }

// Whether a directory lists this process's open descriptors, as /proc/self/fd and /dev/fd do;
// compared with what /proc itself calls them, whatever process numbers it shows.
bool is_descriptor_directory(const std::filesystem::path& directory) {
  std::error_code code;
  const std::filesystem::path real =
      proc_names_descriptors() ? std::filesystem::canonical(directory, code) : "";
  if (!real.empty()) {
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
      const std::filesystem::path own_real = std::filesystem::canonical(own, code);
      if (!code && own_real == real) return true;
    }
    return false;
  }
  // Without /proc the links that name descriptors still read as they do with it.
  const std::string normal = directory.lexically_normal().string();
  return normal == "/proc/self/fd" || normal == "/dev/fd" || normal == "/proc/thread-self/fd";
}

// The descriptor a path names through its descriptor directory, -1 for any other path.
int named_descriptor(const std::string& path) {
  const std::filesystem::path file_path(path);
  const std::string name = file_path.filename().string();
  int number = -1;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (!all_digits(name) || error != std::errc() || std::to_string(number) != name) return -1;
  return is_descriptor_directory(directory_of(file_path)) ? number : -1;
}

struct resolved_path {
  std::string path;
  int descriptor = -1;
  int error_number = 0;
};

// The file a chain of symbolic links names (that file, not the link, is replaced), or the
// descriptor that a link on the way names: its own link text reads "pipe:[N]" and the like.
resolved_path resolve_links(std::string path) {
  for (int hops = 0; hops < link_hops; ++hops) {
    if (const int number = named_descriptor(path); number >= 0) return {path, number};
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return {path};
    std::error_code code;
    const std::filesystem::path link = std::filesystem::read_symlink(path, code);
    if (code) return {path, -1, code.value()};
    path = link.is_absolute() ? link.string()
                              : (std::filesystem::path(path).parent_path() / link).string();
  }
  return {path, -1, ELOOP};
}

// A file that has no name until it is complete, so that a killed run leaves nothing behind; -1
// where the file system or a missing /proc cannot give it a name later.
int open_unnamed(const std::string& target) {
#ifdef O_TMPFILE
  if (!proc_names_descriptors()) return -1;
  return ::open(directory_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
  static_cast<void>(target);
  return -1;
#endif
}

// Drops the bytes a write took from the front of pieces[first..]; returns the first piece with
// bytes left.
std::size_t skip_written(std::vector<iovec>& pieces, std::size_t first, std::size_t written) {
  for (; first < pieces.size(); ++first) {
    iovec& piece = pieces[first];
    const std::size_t taken = std::min(written, piece.iov_len);
    piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
    piece.iov_len -= taken;
    written -= taken;
    if (piece.iov_len > 0) break;
  }
  return first;
}

std::uint64_t total_size(std::span<const iovec> pieces) noexcept {
  std::uint64_t size = 0;
  for (const iovec& piece : pieces) size += piece.iov_len;
  return size;
}

// Held until closed: a later batch tells a table in progress from one a killed run left.
void lock_while_written(int descriptor) noexcept {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  const int result = ::fcntl(descriptor, F_OFD_SETLK, &whole);
  static_cast<void>(result);
}

}  // namespace

void remove_published_temporaries() noexcept {
  for (published_name& slot : published) {
    if (slot.state.load(std::memory_order_acquire) == slot_ready) ::unlink(slot.name);
  }
}

bool all_tables_placed() noexcept {
  while (placing_outputs.load() > 0) {
    timespec pause{0, 100'000};
    ::nanosleep(&pause, nullptr);
  }
  return any_placed.load() && unfinished_outputs.load() == 0;
}

output_file::unfinished_mark::unfinished_mark() noexcept { ++unfinished_outputs; }

output_file::unfinished_mark::~unfinished_mark() {
  if (counted) --unfinished_outputs;
}

void output_file::unfinished_mark::placed() noexcept {
  if (!counted) return;
  any_placed = true;
  counted = false;
  --unfinished_outputs;
}

output_file::output_file(const std::string& output_path, const file_identity& input)
    : path(output_path) {
  const resolved_path resolved = resolve_links(path);
  if (resolved.error_number != 0) fail(resolved.error_number);
  target = resolved.path;
  if (resolved.descriptor >= 0) {
    open_descriptor(resolved.descriptor, input);
  } else {
    open_target(input);
  }
  memory_pages = in_memory_file(descriptor);
}

output_file::output_file(int number, const file_identity& input)
    : path("/dev/fd/" + std::to_string(number)), target(path) {
  open_descriptor(number, input);
  memory_pages = in_memory_file(descriptor);
}

output_file::~output_file() { discard(); }

void output_file::open_descriptor(int number, const file_identity& input) {
  const int flags = ::fcntl(number, F_GETFL);
  if (flags < 0) fail(errno);
  if ((flags & O_ACCMODE) == O_RDONLY) fail(EBADF);
  if (input && identity_of(number) == input) refuse("it is the input file");
  // Written where the descriptor stands, as the shell set it up: appending, or into a pipe.
  descriptor = ::fcntl(number, F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) fail(errno);
  in_place = true;
  struct stat status {};
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
    old_bytes = static_cast<std::uint64_t>(status.st_size);
  }
}

void output_file::open_target(const file_identity& input) {
  struct stat status {};
  target_exists = ::stat(target.c_str(), &status) == 0;
  if (target_exists && input &&
      std::pair<std::uint64_t, std::uint64_t>(status.st_dev, status.st_ino) == *input) {
    refuse("it is the input file");
  }
  if (target_exists && !S_ISREG(status.st_mode)) {
    descriptor = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) fail(errno);
    in_place = true;
    return;
  }

  // Replacing a file its owner made read-only would get round the permission that opening it
  // for writing respects.
  if (target_exists && ::access(target.c_str(), W_OK) != 0) fail(errno);
  if (target_exists) old_bytes = static_cast<std::uint64_t>(status.st_size);
  descriptor = open_unnamed(target);
  unnamed = descriptor >= 0;
  if (!unnamed) create_hidden();
  lock_while_written(descriptor);
  // Only its writer may read the table until it takes the old file's access at commit().
  if (target_exists && ::fchmod(descriptor, S_IRUSR | S_IWUSR) != 0) fail(errno);
}

void output_file::create_hidden() {
  for (int attempt = 0; attempt < naming_attempts; ++attempt) {
    std::string name = hidden_name(target);
    const async_signals_blocked block;
    // Created as any new file is, so that the kernel applies the umask to 0666.
    descriptor = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (descriptor >= 0) {
      temporary = std::move(name);
      published_slot = publish(temporary);
      return;
    }
    if (errno != EEXIST) fail(errno);
  }
  fail(EEXIST);
}

void output_file::reserve(std::uint64_t bytes) noexcept {
#if defined(FALLOC_FL_KEEP_SIZE) && !GRONFEL_PORTABLE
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

void output_file::limit_write_back(std::uint64_t budget) {
  if (in_place || memory_pages) return;
  throttle = std::make_unique<write_back_throttle>(descriptor, budget);
}

void output_file::check_growth(std::uint64_t checked, std::function<void(std::uint64_t)> check) {
  if (!memory_pages) return;
  growth = std::make_unique<growth_guard>(checked, std::move(check));
}

void output_file::growth_guard::before(std::uint64_t end) {
  if (end <= checked.load()) return;
  const std::lock_guard lock(mutex);
  if (end <= checked.load()) return;
  // An eighth more each time keeps the checks few however far the estimate was off.
  const std::uint64_t next = end + end / 8;
  check(next);
  checked.store(next);
}

void output_file::before_write(std::uint64_t end) const {
  if (growth) growth->before(end);
}

void output_file::after_write(std::uint64_t offset, std::uint64_t size) const noexcept {
  if (throttle) throttle->written(offset, size);
}

void output_file::write(const char* data, std::size_t size) {
  const iovec piece{const_cast<char*>(data), size};
  write(std::span<const iovec>(&piece, 1));
}

void output_file::write(std::span<const iovec> pieces) {
  const std::uint64_t start = appended;
  const std::uint64_t size = total_size(pieces);
  before_write(start + size);
  std::vector<iovec> left(pieces.begin(), pieces.end());
  for (std::size_t first = skip_written(left, 0, 0); first < left.size();) {
    const ssize_t written =
        write_next(descriptor, left.data() + first, static_cast<int>(left.size() - first));
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    first = skip_written(left, first, static_cast<std::size_t>(written));
  }
  appended += size;
  after_write(start, size);
}

void output_file::write_at(std::uint64_t offset, const char* data, std::size_t size) const {
  const iovec piece{const_cast<char*>(data), size};
  write_at(offset, std::span<const iovec>(&piece, 1));
}

void output_file::write_at(std::uint64_t offset, std::span<const iovec> pieces) const {
  const std::uint64_t start = offset;
  const std::uint64_t size = total_size(pieces);
  before_write(offset + size);
  std::vector<iovec> left(pieces.begin(), pieces.end());
  for (std::size_t first = skip_written(left, 0, 0); first < left.size();) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      throw_failure(EFBIG);
    const ssize_t written = gronfel_detail::write_at(descriptor, left.data() + first,
                                                     static_cast<int>(left.size() - first), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_failure(errno);
    }
    // A regular file takes at least one byte or reports why not; anything else would spin.
    if (written == 0) throw_failure(EIO);
    first = skip_written(left, first, static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  after_write(start, size);
}

std::uint64_t output_file::start_offset() const noexcept {
  if (!in_place) return 0;
  const int flags = ::fcntl(descriptor, F_GETFL);
  struct stat status {};
  if (flags >= 0 && (flags & O_APPEND) != 0 && ::fstat(descriptor, &status) == 0 &&
      S_ISREG(status.st_mode)) {
    return static_cast<std::uint64_t>(status.st_size);
  }
  const off_t position = ::lseek(descriptor, 0, SEEK_CUR);
  return position > 0 ? static_cast<std::uint64_t>(position) : 0;
}

void output_file::commit() {
  if (!in_place) keep_access();
  if (unnamed) {
    name_unnamed();
    return;
  }
  const int closing = descriptor;
  descriptor = -1;
  if (::close(closing) != 0 && errno != EINTR) fail(errno);
  if (in_place) {
    unfinished.placed();
    return;
  }
  const async_signals_blocked block;
  rename_into_place();
}

// The file the table replaces, as it is now, hands its access to the table: the same readers
// and writers, set after the last write so that nothing can change it after.
void output_file::keep_access() {
  struct stat status {};
  if (::stat(target.c_str(), &status) != 0) {
    if (errno == ENOENT) return;
    fail(errno);
  }
  // The rename reports what it cannot replace.
  if (!S_ISREG(status.st_mode)) return;
  if (::access(target.c_str(), W_OK) != 0) fail(errno);
  access_metadata metadata;
  if (const int error_number = read_access_metadata(target, status, metadata); error_number != 0) {
    fail(error_number);
  }
  if (const int error_number = apply_access_metadata(descriptor, metadata); error_number != 0) {
    fail(error_number);
  }
}

void output_file::name_unnamed() {
  const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
  {
    const async_signals_blocked block;
    // A new target gets the finished file under its own name, with no name in between.
    int link_error = EEXIST;
    if (!target_exists) {
      const placing_scope placing;
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        link_error = 0;
        unfinished.placed();
      } else {
        link_error = errno;
      }
    }
    if (link_error != 0 && link_error != EEXIST) fail(link_error);
    if (link_error == EEXIST) {
      // An existing one is replaced by a rename from a hidden name, at once.
      for (int attempt = 0; temporary.empty(); ++attempt) {
        std::string name = hidden_name(target);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          temporary = std::move(name);
          published_slot = publish(temporary);
        } else if (errno != EEXIST || attempt + 1 == naming_attempts) {
          fail(errno);
        }
      }
      rename_into_place();
    }
  }
  // The table is in place: on the file systems that give unnamed files closing reports nothing
  // that the writes did not, and nothing may turn the run into a failure now.
  const int closing = descriptor;
  descriptor = -1;
  ::close(closing);
}

// Called with signals blocked, so that the name is forgotten together with the rename.
void output_file::rename_into_place() {
  const placing_scope placing;
  if (std::rename(temporary.c_str(), target.c_str()) != 0) fail(errno);
  unfinished.placed();
  forget_temporary();
}

void output_file::fail(int error_number) {
  discard();
  throw_failure(error_number);
}

// Other threads may still write through the descriptor, so it stays open for the destructor.
void output_file::throw_failure(int error_number) const {
  throw gronfel_error("cannot write '" + one_line_name(path) + "': " + std::strerror(error_number),
                      path, error_number);
}

void output_file::refuse(const char* reason) {
  discard();
  throw gronfel_error("cannot write '" + one_line_name(path) + "': " + reason);
}

void output_file::discard() noexcept {
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
  if (!temporary.empty()) ::unlink(temporary.c_str());
  forget_temporary();
}

void output_file::forget_temporary() noexcept {
  unpublish(published_slot);
  published_slot = -1;
  temporary.clear();
}

}  // namespace gronfel_detail
