// How many CPUs this process may keep busy at once: the processors it may run
// on, fewer when a CPU-time quota allows less.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane {

// The CPUs this process may use at once, at least 1: the processors in its
// affinity mask, capped by the CPU time that a quota allows (Linux: cpu.max or
// cpu.cfs_quota_us of its control group and of every group above it; Windows:
// a hard CPU rate cap of its job), rounded up to whole CPUs.
unsigned usableCpuCount();

// The CPUs' worth of time that a control group's cpu.max allows: its text is
// "<quota> <period>" in microseconds, or "max <period>" for no limit, giving
// quota / period or infinity. An error for any other text.
Result<double> cpusFromCpuMax(std::string_view text);

// The same from the older interface's cpu.cfs_quota_us and cpu.cfs_period_us
// texts, where a quota of -1 means no limit.
Result<double> cpusFromCfsQuota(std::string_view quota, std::string_view period);

// A control-group folder whose limit applies to this process.
struct CpuLimitFolder {
  std::string path;
  bool unified = false;  // holds cpu.max; otherwise cpu.cfs_quota_us and cpu.cfs_period_us
};

// The folders whose CPU limits apply to this process, from the texts of
// /proc/self/cgroup and /proc/self/mountinfo: for each hierarchy that is
// mounted and places the process (the unified one, and the older one holding
// the cpu controller), the process's own group and each group above it up to
// the mount point, innermost first. The process's group is taken relative to
// the part of the hierarchy that the mount shows, so a container that sees
// only its own group finds its limits at its mount point; a group outside
// that part has no folder there.
std::vector<CpuLimitFolder> cpuLimitFolders(std::string_view cgroups, std::string_view mountinfo);

}  // namespace korvane
