// How many CPUs this process may use: those of its affinity mask, fewer when
// the CPU bandwidth limit of its control group (cgroup v2 "cpu.max") allows
// less. A container or `taskset` that grants 2 of 8 cores gives 2.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quellmar::runtime {

// The CPUs that a "cpu.max" line grants ("150000 100000": 1.5, rounded up to
// 2); nothing when it sets no limit ("max 100000") or cannot be read.
[[nodiscard]] std::optional<std::size_t> cpus_of_quota(std::string_view cpu_max) noexcept;

// This process's group in the unified hierarchy, from the text of
// /proc/self/cgroup (its "0::/path" line); nothing without one.
[[nodiscard]] std::optional<std::string> unified_cgroup(std::string_view proc_self_cgroup);

// The affinity mask of the calling thread, capped by the tightest "cpu.max"
// of its group and the groups above it; at least one.
[[nodiscard]] std::size_t usable_cpus() noexcept;

}  // namespace quellmar::runtime
