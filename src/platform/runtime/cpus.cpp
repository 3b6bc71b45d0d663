/*
 * Works out how many CPUs the process may use: the count in its affinity mask, lowered to the
 * tightest CPU quota in the cgroup v2 cpu.max files from the process's own group up to the root.
 * usable_cpus reads /proc/self/cgroup, takes the unified group path from unified_cgroup, and walks
 * it upward with quota_cpus, which turns each cpu.max into a whole CPU count through
 * cpus_of_quota. A file that cannot be read or parsed leaves the count unchanged, and the result
 * is never below 1.
 */
#include "platform/runtime/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <thread>

namespace quellmar::runtime {
namespace {

constexpr std::string_view CGROUP_ROOT = "/sys/fs/cgroup";

// Only a string made wholly of decimal digits passes: "max", an empty string, a sign or any
// trailing byte gives nullopt.
std::optional<std::size_t> parse_count(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::size_t affinity_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) {
      return static_cast<std::size_t>(count);
    }
  }
  // A mask wider than cpu_set_t, or no answer: every online CPU.
  const unsigned online = std::thread::hardware_concurrency();
  return online == 0 ? 1 : online;
}

// The tightest quota on the way from |group| up to the root.
std::optional<std::size_t> quota_cpus(std::string group) {
  std::optional<std::size_t> tightest;
  for (;;) {
    if (auto text = read_file(std::string(CGROUP_ROOT) + group + "/cpu.max")) {
      if (auto cpus = cpus_of_quota(*text)) {
        tightest = tightest ? std::min(*tightest, *cpus) : *cpus;
      }
    }
    if (group.empty() || group == "/") {
      return tightest;
    }
    // Drops the last component: "/a/b" becomes "/a", then "" which reads the root's own cpu.max
    // before the loop returns.
    group.erase(group.rfind('/'));
  }
}

}  // namespace

std::optional<std::size_t> cpus_of_quota(std::string_view cpu_max) noexcept {
  // Trimmed first so the period's text holds nothing but digits.
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const auto quota = parse_count(cpu_max.substr(0, space));
  const auto period = parse_count(cpu_max.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) {
    return std::nullopt;  // "max", or not a limit that can be read
  }
  // Rounds up: quota 150000 over period 100000 gives (150000 + 99999) / 100000 = 2.
  return std::max<std::size_t>(1, (*quota + *period - 1) / *period);
}

std::optional<std::string> unified_cgroup(std::string_view proc_self_cgroup) {
  while (!proc_self_cgroup.empty()) {
    const std::size_t end = proc_self_cgroup.find('\n');
    const std::string_view line = proc_self_cgroup.substr(0, end);
    if (line.starts_with("0::/")) {
      // Keeps the leading slash: "0::/a/b/" gives "/a/b", while the root "0::/" stays "/".
      std::string path(line.substr(3));
      while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
      }
      return path;
    }
    if (end == std::string_view::npos) {
      break;
    }
    proc_self_cgroup.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::size_t usable_cpus() noexcept {
  std::size_t cpus = affinity_cpus();
  try {
    if (auto text = read_file("/proc/self/cgroup")) {
      if (auto group = unified_cgroup(*text)) {
        if (auto quota = quota_cpus(*group)) {
          cpus = std::min(cpus, *quota);
        }
      }
    }
  } catch (...) {
    // Out of memory while reading: the affinity mask alone.
  }
  return std::max<std::size_t>(1, cpus);
}

}  // namespace quellmar::runtime
