/*
 * Checks the parsing of a cgroup CPU limit line and of a process's cgroup list, and checks that
 * default_thread_count follows the thread's affinity mask.
 */
#include "platform/runtime/cpus.hpp"

#include <sched.h>

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

namespace quellmar::runtime {
namespace {

TEST(CpuQuota, ReadsTheCpusThatALimitGrants) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> cpus;
  };
  // The CPU count is the quota divided by the period, rounded up: 150000/100000 gives 2 and
  // 50000/100000 gives 1. "max", a missing period, zero, a sign, junk or overflow all give
  // nullopt.
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},  // a part of a CPU counts as one
      {"50000 100000", 1},
      {"800000 100000", 8},
      {"100000", std::nullopt},
      {"", std::nullopt},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"-1 100000", std::nullopt},
      {"12x 100000", std::nullopt},
      {"99999999999999999999999 100000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cpus_of_quota(c.text), c.cpus);
  }
}

TEST(CpuQuota, FindsTheUnifiedGroup) {
  struct Case {
    std::string_view text;
    std::optional<std::string> group;
  };
  // Only the "0::" line counts. A trailing slash is dropped ("/b/" becomes "/b") but the root "/"
  // stays.
  const Case cases[] = {
      {"0::/\n", "/"},
      {"0::/system.slice/app.service\n", "/system.slice/app.service"},
      {"12:cpu,cpuacct:/a\n0::/b/\n", "/b"},
      {"12:cpu,cpuacct:/a\n1:name=systemd:/\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unified_cgroup(c.text), c.group);
  }
}

// A process allowed fewer CPUs than are online starts as many workers as it
// may use, not one per online CPU.
TEST(CpuQuota, WorkersFollowTheAffinityMask) {
  // Pins the thread to the first CPU in its mask, reads the count, and restores the mask before
  // checking anything.
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) {
    ++first;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t pinned = default_thread_count();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);

  EXPECT_EQ(pinned, 1U);
  // Unpinned, the count lies between 1 and the number of CPUs in the mask.
  EXPECT_LE(default_thread_count(), static_cast<std::size_t>(CPU_COUNT(&before)));
  EXPECT_GE(default_thread_count(), 1U);
}

}  // namespace
}  // namespace quellmar::runtime
