/*
 * Works out how many threads the process can use: the smallest of the hardware count, the CPUs in
 * its affinity mask and its cgroup quota, but at least one. The quota is sought under cgroup v2,
 * then under the v1 mounts, and both formats end in the same division. The result is kept from the
 * first call, so later changes are not seen.
 */
#include "morvalen_core/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace morvalen_core {

namespace {

std::optional<int64_t> parse_int(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number, so "max" gives none, which ends up as no quota.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process's own group in the hierarchy named `controller` ("" for the
// unified hierarchy of cgroup v2), from /proc/self/cgroup.
std::optional<std::string> own_group(std::string_view controller) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view names(line.data() + first + 1, second - first - 1);
    bool match = controller.empty() && names.empty();
    // Names are compared whole: in "4:cpu,cpuacct:/a" the entry cpu matches, while cpuset would
    // not. After the last name, comma is names.size(), so the next at ends the loop.
    for (size_t at = 0; !controller.empty() && at <= names.size();) {
      const size_t comma = std::min(names.find(',', at), names.size());
      if (names.substr(at, comma - at) == controller) match = true;
      at = comma + 1;
    }
    if (match) return line.substr(second + 1);
  }
  return std::nullopt;
}

// The file `name` of the process's group under `mount`, or of the mount's
// root when the group is not visible there (as inside a container).
std::optional<std::string> group_file(const std::string& mount, std::string_view controller,
                                      const std::string& name) {
  if (auto group = own_group(controller); group && *group != "/") {
    if (auto text = read_file(mount + *group + "/" + name)) return text;
  }
  return read_file(mount + "/" + name);
}

std::optional<unsigned> quota_cpus() {
  // A readable cpu.max settles the answer, even when "max 100000" yields none; the v1 files are
  // then not tried.
  if (auto max = group_file("/sys/fs/cgroup", "", "cpu.max")) return cpus_of_cpu_max(*max);
  for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
    auto quota = group_file(mount, "cpu", "cpu.cfs_quota_us");
    auto period = group_file(mount, "cpu", "cpu.cfs_period_us");
    if (quota && period) return cpus_of_cfs(*quota, *period);
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> cpus_of_cpu_max(std::string_view cpu_max) {
  const size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return cpus_of_cfs(cpu_max.substr(0, space), cpu_max.substr(space + 1));
}

std::optional<unsigned> cpus_of_cfs(std::string_view quota_us, std::string_view period_us) {
  auto quota = parse_int(quota_us);
  auto period = parse_int(period_us);
  // Covers the v1 quota of -1, which means unlimited, and keeps a zero period out of the division.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Rounds up: 150000 over 100000 gives (150000 + 99999) / 100000 = 2.
  return static_cast<unsigned>(std::max<int64_t>(1, (*quota + *period - 1) / *period));
}

unsigned usable_threads() {
  static const unsigned threads = [] {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      n = std::min(n, static_cast<unsigned>(std::max(1, CPU_COUNT(&set))));
    }
    if (auto quota = quota_cpus()) n = std::min(n, *quota);
    return std::max(1u, n);
  }();
  return threads;
}

// A quota of 3.5 CPUs rounds up to 4 and passes, if hardware and affinity allow as many.
bool spin_waits_pay() { return usable_threads() >= 4; }

}  // namespace morvalen_core
