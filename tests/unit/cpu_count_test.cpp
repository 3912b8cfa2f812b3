/*
 * Tests of the CPU count: cgroup v2 cpu.max and v1 quota and period texts turned into a number of
 * CPUs, the limit folders found from texts shaped like /proc/self/cgroup and mountinfo, and the
 * live count kept between one and the machine's.
 */
#include "os/cpu_count.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace korvane {

namespace {

// An expected count of infinity stands for a text that sets no limit, max in cpu.max or -1 as a
// quota, which must succeed rather than fail.
constexpr double kNone = INFINITY;

}  // namespace

TEST(CpuCount, CpuMaxAndCfsQuotaTexts) {
  struct Case {
    const char* text;
    double cpus;  // NAN: an error
  } cpuMax[] = {
      {"max 100000\n", kNone},
      {"200000 100000\n", 2.0},
      {"150000 100000", 1.5},
      {"50000 100000\n", 0.5},
      {"", NAN},
      {"max", NAN},
      {"max 0", NAN},
      {"abc 100000", NAN},
      {"100000 0", NAN},
      {"-5 100000", NAN},
      {"1 2 3", NAN},
      {"100000  100000", NAN},
  };
  for (const Case& c : cpuMax) {
    Result<double> cpus = cpusFromCpuMax(c.text);
    // Success is compared with whether an error was expected, since NAN never equals itself;
    // values are compared only then, where INFINITY equals INFINITY, and quota over period gives
    // the count: 150000 over 100000 is 1.5.
    EXPECT_EQ(cpus.ok(), !std::isnan(c.cpus)) << c.text;
    if (cpus && !std::isnan(c.cpus)) {
      EXPECT_EQ(*cpus, c.cpus) << c.text;
    }
  }
  struct CfsCase {
    const char* quota;
    const char* period;
    double cpus;
  } cfs[] = {
      {"-1\n", "100000\n", kNone}, {"250000\n", "100000\n", 2.5}, {"x", "100000", NAN},
      {"100000", "0", NAN},        {"0", "100000", NAN},          {"-2", "100000", NAN},
  };
  for (const CfsCase& c : cfs) {
    Result<double> cpus = cpusFromCfsQuota(c.quota, c.period);
    EXPECT_EQ(cpus.ok(), !std::isnan(c.cpus)) << c.quota << " / " << c.period;
    if (cpus && !std::isnan(c.cpus)) {
      EXPECT_EQ(*cpus, c.cpus) << c.quota;
    }
  }
}

// Where the limits of this process's groups are found: the unified
// hierarchy's group and those above it, and the older hierarchy that holds the
// cpu controller (not cpuacct alone), each taken relative to what its mount
// shows.
TEST(CpuCount, LimitFoldersFromCgroupAndMountinfo) {
  const std::string unifiedMount =
      "30 24 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
  // A cpu mount, a cpuacct mount and a unified one: in the hybrid case below only the cpu mount
  // and the unified one yield folders.
  const std::string hybridMounts =
      "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
      "42 32 0:38 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
  struct Case {
    const char* what;
    std::string cgroups;
    std::string mountinfo;
    std::vector<std::string> folders;  // "2 " for the unified hierarchy, "1 " for the older one
  } cases[] = {
      {"unified, nested group",
       "0::/user.slice/session-2.scope\n",
       unifiedMount,
       {"2 /sys/fs/cgroup/user.slice/session-2.scope", "2 /sys/fs/cgroup/user.slice",
        "2 /sys/fs/cgroup"}},
      {"unified, container's own namespace", "0::/\n", unifiedMount, {"2 /sys/fs/cgroup"}},
      {"hybrid",
       "9:name=systemd:/\n2:cpuacct:/\n1:cpu:/jobs/a\n0::/\n",
       hybridMounts,
       {"1 /sys/fs/cgroup/cpu/jobs/a", "1 /sys/fs/cgroup/cpu/jobs", "1 /sys/fs/cgroup/cpu",
        "2 /sys/fs/cgroup/unified"}},
      {"older hierarchy in a container showing only its own group",
       "4:cpu,cpuacct:/docker/abc\n",
       "50 40 0:40 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n",
       {"1 /sys/fs/cgroup/cpu,cpuacct"}},
      {"a group that its mount does not show",
       "0::/outside/x\n",
       "30 24 0:26 /inside /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {}},
      {"no cgroup mounted", "0::/a\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {}},
      {"nothing readable", "", "", {}},
  };
  // Folders run from the group up to its mount point: /user.slice/session-2.scope under a root of
  // / gives the group, user.slice and /sys/fs/cgroup itself; a mount whose root is the group
  // itself gives just the mount point.
  for (const Case& c : cases) {
    std::vector<std::string> folders;
    for (const CpuLimitFolder& f : cpuLimitFolders(c.cgroups, c.mountinfo)) {
      folders.push_back((f.unified ? "2 " : "1 ") + f.path);
    }
    EXPECT_EQ(folders, c.folders) << c.what;
  }
}

TEST(CpuCount, UsableCountIsWithinTheMachine) {
  unsigned count = usableCpuCount();
  EXPECT_GE(count, 1u);
  // hardware_concurrency returns 0 when it cannot tell, so the upper bound is checked only when it
  // knows.
  if (std::thread::hardware_concurrency() > 0) {
    EXPECT_LE(count, std::thread::hardware_concurrency());
  }
}

}  // namespace korvane
