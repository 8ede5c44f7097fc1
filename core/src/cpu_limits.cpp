#include "kelo/cpu_limits.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace kelo::core {
namespace {

bool parse_integer(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end != text.c_str() && *end == '\0';
}

// The whitespace-separated words of `line`.
std::vector<std::string> words_of(const std::string& line) {
  std::istringstream split(line);
  std::vector<std::string> words;
  for (std::string word; split >> word;) words.push_back(word);
  return words;
}

// The words of the first line of `path`; empty when it cannot be read.
std::vector<std::string> first_line_words(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return words_of(line);
}

// Whether `wanted` is one of the `separator`-separated items of `text`.
bool listed(const std::string& text, char separator, const std::string& wanted) {
  std::string::size_type from = 0;
  for (;;) {
    const auto at = text.find(separator, from);
    const auto end = at == std::string::npos ? text.size() : at;
    if (text.compare(from, end - from, wanted) == 0) return true;
    if (at == std::string::npos) return false;
    from = at + 1;
  }
}

// A path of the mount table with its octal escapes ("\040" for a blank) written out.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' &&
                        text[i + 1] <= '3' && text[i + 2] >= '0' && text[i + 2] <= '7' &&
                        text[i + 3] >= '0' && text[i + 3] <= '7';
    if (escape) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Keeps the smaller of two quotas, 0 meaning none.
unsigned lower(unsigned limit, unsigned found) {
  return found > 0 && (limit == 0 || found < limit) ? found : limit;
}

// The lowest quota from the directory of the group `group` (a path as the process's group list
// gives it) up to the mount point of a hierarchy mounted from `root` at `mount_point`.
unsigned quota_along(const std::string& root, const std::string& mount_point,
                     const std::string& group) {
  std::string relative;
  if (root == "/") {
    relative = group;
  } else if (group.compare(0, root.size(), root) == 0 &&
             (group.size() == root.size() || group[root.size()] == '/')) {
    relative = group.substr(root.size());
  }
  // A group outside the mounted part of the hierarchy: only the mount point is looked at.
  if (relative.find("/..") != std::string::npos) relative.clear();
  std::string top = mount_point;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  std::string dir = top + relative;
  while (dir.size() > top.size() && dir.back() == '/') dir.pop_back();
  unsigned limit = 0;
  for (;;) {
    limit = lower(limit, cgroup_dir_cpus(dir));
    if (dir.size() <= top.size()) return limit;
    const auto slash = dir.rfind('/');
    if (slash == std::string::npos || slash < top.size()) {
      dir = top;
    } else {
      dir.erase(slash);
    }
  }
}

}  // namespace

unsigned quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return cpus > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                      : static_cast<unsigned>(cpus);
}

unsigned cgroup_dir_cpus(const std::string& dir) {
  long long quota = 0;
  long long period = 0;
  const std::vector<std::string> max = first_line_words(dir + "/cpu.max");
  if (!max.empty()) {
    // "max" (no quota) fails to parse and gives 0.
    if (max.size() < 2 || !parse_integer(max[0], quota) || !parse_integer(max[1], period)) {
      return 0;
    }
    return quota_cpus(quota, period);
  }
  const std::vector<std::string> q = first_line_words(dir + "/cpu.cfs_quota_us");
  const std::vector<std::string> p = first_line_words(dir + "/cpu.cfs_period_us");
  if (q.size() != 1 || p.size() != 1 || !parse_integer(q[0], quota) ||
      !parse_integer(p[0], period)) {
    return 0;
  }
  return quota_cpus(quota, period);
}

unsigned cgroup_cpu_limit(const std::string& cgroup_file, const std::string& mountinfo_file) {
  // The process's group in the unified hierarchy ("0::/path") and in a separate hierarchy
  // holding the cpu controller ("4:cpu,cpuacct:/path").
  std::string unified_group;
  std::string cpu_group;
  bool has_unified = false;
  bool has_cpu = false;
  {
    std::ifstream in(cgroup_file);
    for (std::string line; std::getline(in, line);) {
      const auto first = line.find(':');
      const auto second = first == std::string::npos ? first : line.find(':', first + 1);
      if (second == std::string::npos) continue;
      const std::string id = line.substr(0, first);
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string group = line.substr(second + 1);
      if (id == "0" && controllers.empty()) {
        unified_group = group;
        has_unified = true;
      } else if (listed(controllers, ',', "cpu")) {
        cpu_group = group;
        has_cpu = true;
      }
    }
  }
  if (!has_unified && !has_cpu) return 0;

  unsigned limit = 0;
  std::ifstream in(mountinfo_file);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> fields = words_of(line);
    // id, parent, device, root, mount point, options, optional fields..., "-", type, source,
    // super options.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    const std::string& type = fields[dash + 1];
    const std::string root = unescape(fields[3]);
    const std::string mount_point = unescape(fields[4]);
    if (type == "cgroup2" && has_unified) {
      limit = lower(limit, quota_along(root, mount_point, unified_group));
    } else if (type == "cgroup" && has_cpu && dash + 3 < fields.size() &&
               listed(fields[dash + 3], ',', "cpu")) {
      limit = lower(limit, quota_along(root, mount_point, cpu_group));
    }
  }
  return limit;
}

unsigned affinity_cpus() {
#ifdef __linux__
  // The mask may be larger than the default set on hosts with very many CPUs.
  for (int n = CPU_SETSIZE; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<unsigned>(count) : 0;
    }
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) return 0;
  }
#endif
  return 0;
}

unsigned available_cpus() {
  unsigned cpus = affinity_cpus();
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  cpus = lower(cpus, cgroup_cpu_limit("/proc/self/cgroup", "/proc/self/mountinfo"));
  return cpus > 0 ? cpus : 1;
}

}  // namespace kelo::core
