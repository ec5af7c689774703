#include "system/memory_limit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace gronfel_detail {
namespace {

// The whole of a small file of the proc or cgroup tree; nothing when it cannot be read.
std::optional<std::string> read_text(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  // Read straight into the text: a buffer on the stack would not fit the smallest stacks.
  constexpr std::size_t step = 4096;
  std::string text;
  for (;;) {
    const std::size_t filled = text.size();
    text.resize(filled + step);
    const ssize_t got = ::read(descriptor, text.data() + filled, step);
    if (got < 0 && errno == EINTR) {
      text.resize(filled);
      continue;
    }
    text.resize(filled + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got <= 0) {
      ::close(descriptor);
      if (got < 0) return std::nullopt;
      return text;
    }
  }
}

std::optional<std::uint64_t> number_at_start(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// A file holding one number; "max" (no limit) and anything else unreadable give nothing.
std::optional<std::uint64_t> number_file(const std::string& path) {
  const std::optional<std::string> text = read_text(path);
  return text ? number_at_start(*text) : std::nullopt;
}

// The value of the line "name<blank>value" or "name:<blanks>value" of a key-value file.
std::optional<std::uint64_t> field(const std::string& text, std::string_view name) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.starts_with(name) || line.size() == name.size()) continue;
    line.remove_prefix(name.size());
    if (line.front() == ':') line.remove_prefix(1);
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
    return number_at_start(line);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> field_file(const std::string& path, std::string_view name) {
  const std::optional<std::string> text = read_text(path);
  return text ? field(*text, name) : std::nullopt;
}

std::uint64_t page_size() {
  const long size = ::sysconf(_SC_PAGE_SIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

std::uint64_t machine_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  return pages > 0 ? static_cast<std::uint64_t>(pages) * page_size() : 0;
}

// What this process holds now: it will be the process's own again when the run needs it.
std::uint64_t resident_bytes(const memory_sources& sources) {
  const std::optional<std::string> statm = read_text(sources.proc + "/self/statm");
  if (!statm) return 0;
  const std::size_t blank = statm->find(' ');
  if (blank == std::string::npos) return 0;
  return number_at_start(std::string_view(*statm).substr(blank + 1)).value_or(0) * page_size();
}

// One control group: its limit and what its members use, of which file cache is reclaimable
// but for the pages of tmpfs and shared memory and the pages the kernel may not evict (ramfs).
struct group_files {
  const char* limit;
  const char* usage;
  // Fields of memory.stat.
  const char* cache;
  const char* shared;
  const char* unevictable;
};
constexpr group_files version_2{"memory.max", "memory.current", "file", "shmem", "unevictable"};
constexpr group_files version_1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_cache",
                                "total_shmem", "total_unevictable"};

// Whether a comma-separated list of controllers holds the memory controller.
bool names_memory(std::string_view controllers) {
  while (!controllers.empty()) {
    const std::size_t comma = std::min(controllers.find(','), controllers.size());
    if (controllers.substr(0, comma) == "memory") return true;
    controllers.remove_prefix(std::min(comma + 1, controllers.size()));
  }
  return false;
}

// The directories of the memory control groups that hold this process, innermost first, each
// with the names of its files: the group of the unified hierarchy and that of the memory
// controller's own hierarchy, and every group above them.
std::vector<std::pair<std::string, const group_files*>> groups_of_process(
    const memory_sources& sources) {
  std::vector<std::pair<std::string, const group_files*>> groups;
  const std::optional<std::string> table = read_text(sources.proc + "/self/cgroup");
  if (!table) return groups;
  std::string_view rest = *table;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // id:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    std::string root;
    const group_files* files = nullptr;
    if (line.substr(0, first) == "0" && controllers.empty()) {
      root = sources.cgroup;
      files = &version_2;
    } else if (names_memory(controllers)) {
      root = sources.cgroup + "/memory";
      files = &version_1;
    } else {
      continue;
    }
    for (;;) {
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      groups.emplace_back(root + (path == "/" ? "" : path), files);
      const std::size_t slash = path.rfind('/');
      if (slash == std::string::npos || path == "/") break;
      path.resize(slash == 0 ? 1 : slash);
    }
  }
  return groups;
}

// A group's limit less what its other members use; nothing when the group sets no limit.
std::optional<std::uint64_t> group_room(const std::string& directory, const group_files& files,
                                        std::uint64_t own) {
  const std::optional<std::uint64_t> limit = number_file(directory + "/" + files.limit);
  if (!limit) return std::nullopt;
  std::uint64_t used = number_file(directory + "/" + files.usage).value_or(0);
  const std::optional<std::string> stat = read_text(directory + "/memory.stat");
  const auto stat_field = [&stat](const char* name) {
    return stat ? field(*stat, name).value_or(0) : 0;
  };
  std::uint64_t cache = stat_field(files.cache);
  cache -= std::min(cache, stat_field(files.shared) + stat_field(files.unevictable));
  used -= std::min(used, cache);
  used -= std::min(used, own);
  return *limit - std::min(*limit, used);
}

}  // namespace

memory_limit applicable_memory_limit(const memory_sources& sources) {
  memory_limit lowest;
  const auto consider = [&lowest](std::uint64_t bytes, const char* source) {
    if (bytes < lowest.bytes) lowest = {bytes, source};
  };
  const std::uint64_t physical = sources.physical != 0 ? sources.physical : machine_memory();
  if (physical != 0) consider(physical, "physical memory");
  const std::uint64_t own = resident_bytes(sources);
  if (const auto available = field_file(sources.proc + "/meminfo", "MemAvailable")) {
    consider(*available * 1024 + own, "available memory");
  }
  std::uint64_t lowest_group = UINT64_MAX;
  for (const auto& [directory, files] : groups_of_process(sources)) {
    if (const auto room = group_room(directory, *files, own)) {
      consider(*room, "control group");
      lowest_group = std::min(lowest_group, *room);
    }
  }
  // A group that leaves more than the machine has (v1 shows "no limit" as a huge number) sets
  // no limit of its own.
  lowest.group = physical != 0 && lowest_group >= physical ? UINT64_MAX : lowest_group;
  lowest.own = own;
  return lowest;
}

memory_sources& checked_memory_sources() {
  static memory_sources sources;
  return sources;
}

}  // namespace gronfel_detail
