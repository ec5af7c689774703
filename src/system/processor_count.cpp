/*
 * Works out how many processors the process can use from its affinity mask, the CPU quota of its
 * control groups and the ticks of /proc/stat. For the quota, each line of the group text is paired
 * with the mounts of the same cgroup version, and the smallest quota found between the group and
 * its mount wins. For the load, two texts of /proc/stat are parsed and their differences compared.
 * A source that is missing or cannot be read sets no quota and takes no processor away.
 */
#include "system/processor_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include "system/portable.hpp"

namespace gronfel_detail {
namespace {

// The processors of the affinity mask, or every online one where the mask cannot be read.
std::vector<unsigned> affinity_mask() {
#if !GRONFEL_PORTABLE
  // Affinity masks are asked for in sizes up to this many processors.
  constexpr int most_processors = 1 << 16;
  // The kernel refuses a mask smaller than its own with EINVAL, so the size grows through 1024,
  // 4096, 16384 and 65536. Another error or an empty mask ends the search and leaves the count of
  // online processors.
  for (int size = 1024; size <= most_processors; size *= 4) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    const bool known = ::sched_getaffinity(0, bytes, set) == 0;
    std::vector<unsigned> processors;
    for (int processor = 0; known && processor < size; ++processor) {
      if (CPU_ISSET_S(processor, bytes, set))
        processors.push_back(static_cast<unsigned>(processor));
    }
    CPU_FREE(set);
    if (known && !processors.empty()) return processors;
    if (known || errno != EINVAL) break;
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // If sysconf fails, the list still holds processor 0, so the result is never empty.
  std::vector<unsigned> processors(online > 0 ? static_cast<std::size_t>(online) : 1);
  for (std::size_t processor = 0; processor < processors.size(); ++processor) {
    processors[processor] = static_cast<unsigned>(processor);
  }
  return processors;
}

std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one. The parts are views
// into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    // After the last separator end is npos, and substr shortens the oversized length to what is
    // left.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result = split(text, '\n');
  // The newline that ends the text would otherwise count as one more, empty line.
  if (!result.empty() && result.back().empty()) result.pop_back();
  return result;
}

bool has_item(std::string_view list, std::string_view item) {
  // Whole items are compared, so a list of "cpuset,cpuacct" does not contain "cpu".
  const std::vector<std::string_view> items = split(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Whole processors for a quota over a period, rounded up; none for an unlimited quota.
std::optional<unsigned> processors_of(double quota, double period) {
  // A v1 group without a quota reads -1 and ends here; a zero period never becomes a divisor.
  if (!(quota > 0) || !(period > 0)) return std::nullopt;
  // A quota of 150000 over a period of 100000 is 1.5 processors and gives 2.
  return static_cast<unsigned>(std::max(1.0, std::ceil(quota / period)));
}

std::optional<double> number_in(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  double value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

std::optional<unsigned> quota_in(const std::filesystem::path& directory, bool version_2) {
  if (version_2) {
    const std::optional<std::string> text = file_text(directory / "cpu.max");
    // A v2 group without a limit reads "max 100000", with a word where the quota would be.
    if (!text || text->rfind("max", 0) == 0) return std::nullopt;
    std::istringstream in(*text);
    double quota = 0;
    double period = 0;
    if (!(in >> quota >> period)) return std::nullopt;
    return processors_of(quota, period);
  }
  const std::optional<double> quota = number_in(file_text(directory / "cpu.cfs_quota_us"));
  const std::optional<double> period = number_in(file_text(directory / "cpu.cfs_period_us"));
  if (!quota || !period) return std::nullopt;
  return processors_of(*quota, *period);
}

// The smallest quota of the group at mount_point/relative and of its parents up to the mount.
std::optional<unsigned> smallest_quota(const std::filesystem::path& mount_point,
                                       std::filesystem::path relative, bool version_2) {
  std::optional<unsigned> smallest;
  // A parent's quota binds its children too: for a/b the loop reads the mount point's a/b, then a,
  // then the mount point itself, where relative is empty. The second test below stops at a path
  // that is its own parent.
  for (;;) {
    if (const std::optional<unsigned> quota = quota_in(mount_point / relative, version_2)) {
      smallest = smallest ? std::min(*smallest, *quota) : *quota;
    }
    if (relative.empty() || relative == relative.parent_path()) return smallest;
    relative = relative.parent_path();
  }
}

struct cgroup_mount {
  std::string root;
  std::string mount_point;
  bool version_2 = false;
};

// The mounts of the cpu controller (v1) and of the unified hierarchy (v2).
std::vector<cgroup_mount> cpu_mounts(const std::string& mountinfo_text) {
  std::vector<cgroup_mount> mounts;
  for (const std::string_view line : lines(mountinfo_text)) {
    const std::vector<std::string_view> fields = split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // The number of optional fields before the "-" varies, so type and options are found from the
    // dash: dash[1] and dash[3] need four fields from there on.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const bool version_2 = type == "cgroup2";
    if (!version_2 && !(type == "cgroup" && has_item(dash[3], "cpu"))) continue;
    mounts.push_back({std::string(fields[3]), std::string(fields[4]), version_2});
  }
  return mounts;
}

// The group's path below a mount whose root is `root`; none when the group lies outside it.
std::optional<std::filesystem::path> below_root(std::string_view group, std::string_view root) {
  // Dropping the slash lets the prefix test and the slash test below work for a mount of the whole
  // hierarchy.
  if (root == "/") root = "";
  if (group.substr(0, root.size()) != root) return std::nullopt;
  const std::string_view rest = group.substr(root.size());
  // The root must end at a path boundary: "/job" holds "/job/x" but not "/job2".
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  // The leading slash has to go, since joining an absolute path to the mount point would replace
  // the mount point.
  return std::filesystem::path(std::string(rest)).relative_path();
}

}  // namespace

std::optional<unsigned> cgroup_quota_processors(const std::string& cgroup_text,
                                                const std::string& mountinfo_text) {
  const std::vector<cgroup_mount> mounts = cpu_mounts(mountinfo_text);
  std::optional<unsigned> smallest;
  for (const std::string_view line : lines(cgroup_text)) {
    const std::size_t first_colon = line.find(':');
    // Without a first colon, npos + 1 wraps to 0 and this search is harmless; the next line drops
    // such a line.
    const std::size_t second_colon = line.find(':', first_colon + 1);
    if (first_colon == std::string_view::npos || second_colon == std::string_view::npos) continue;
    const std::string_view controllers =
        line.substr(first_colon + 1, second_colon - first_colon - 1);
    const std::string_view group = line.substr(second_colon + 1);
    // "0::/job" is the v2 form, while "4:cpu,cpuacct:/job" names v1 controllers.
    const bool version_2 = line.substr(0, first_colon) == "0" && controllers.empty();
    if (!version_2 && !has_item(controllers, "cpu")) continue;
    for (const cgroup_mount& mount : mounts) {
      if (mount.version_2 != version_2) continue;
      const std::optional<std::filesystem::path> relative = below_root(group, mount.root);
      if (!relative) continue;
      if (const auto quota = smallest_quota(mount.mount_point, *relative, version_2)) {
        // A group may be visible through several mounts, and a process may have both a v1 and a v2
        // line; the tightest quota counts.
        smallest = smallest ? std::min(*smallest, *quota) : *quota;
      }
    }
  }
  return smallest;
}

std::map<unsigned, processor_ticks> per_processor_ticks(const std::string& stat_text) {
  std::map<unsigned, processor_ticks> ticks;
  for (const std::string_view line : lines(stat_text)) {
    // "cpuN user nice system idle iowait irq softirq steal guest guest_nice"; the line of all
    // processors, "cpu ", has no number.
    if (line.substr(0, 3) != "cpu" || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream in{std::string(line.substr(3))};
    unsigned processor = 0;
    if (!(in >> processor)) continue;
    // The last two fields, guest time, are counted in user time already.
    std::uint64_t fields[8] = {};
    std::size_t read = 0;
    while (read < 8 && in >> fields[read]) ++read;
    // Idle time is the fourth count, so a shorter line says nothing of use. Later counts that are
    // absent stay 0.
    if (read < 4) continue;
    processor_ticks counts;
    counts.idle = fields[3] + fields[4];
    for (std::size_t field = 0; field < read; ++field) counts.total += fields[field];
    ticks[processor] = counts;
  }
  return ticks;
}

double free_processors(const std::string& before, const std::string& after,
                       std::span<const unsigned> mask, double own_processors) {
  const std::map<unsigned, processor_ticks> first = per_processor_ticks(before);
  const std::map<unsigned, processor_ticks> second = per_processor_ticks(after);
  double free = 0;
  for (const unsigned processor : mask) {
    const auto from = first.find(processor);
    const auto to = second.find(processor);
    // The differences below are unsigned and the total is a divisor, so a processor whose total
    // stood still, or whose idle count ran backwards, must not reach them.
    const bool counted = from != first.end() && to != second.end() &&
                         to->second.total > from->second.total &&
                         to->second.idle >= from->second.idle;
    // A processor the texts say nothing about counts as free: no figure lowers the count.
    if (!counted) {
      free += 1;
      continue;
    }
    const double idle = static_cast<double>(to->second.idle - from->second.idle);
    const double total = static_cast<double>(to->second.total - from->second.total);
    // A processor idle for 3 of 12 ticks adds 0.25. The cap holds when idle time grew by more than
    // the total, as it can if another count fell.
    free += std::min(1.0, idle / total);
  }
  // With two processors free by 0.25 and 0.5 and an own share of 1.0, the result is 1.75; an own
  // share of 1.5 would be cut to 2.
  return std::min(static_cast<double>(mask.size()), free + std::max(0.0, own_processors));
}

std::optional<std::string> processor_times() { return file_text("/proc/stat"); }

std::vector<unsigned> allowed_processors() { return affinity_mask(); }

std::optional<unsigned> quota_processors() {
  const std::optional<std::string> cgroup = file_text("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = file_text("/proc/self/mountinfo");
  if (!cgroup || !mountinfo) return std::nullopt;
  return cgroup_quota_processors(*cgroup, *mountinfo);
}

unsigned usable_processors() {
  const auto affinity = static_cast<unsigned>(affinity_mask().size());
  const std::optional<unsigned> quota = quota_processors();
  return quota ? std::min(affinity, *quota) : affinity;
}

}  // namespace gronfel_detail
