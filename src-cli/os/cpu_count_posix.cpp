#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "os/cpu_count.h"
#include "os/files.h"

namespace korvane {

namespace {

constexpr std::size_t kSmallFile = 4096;

// The processors in this process's affinity mask, in a set grown until it
// holds every processor the system numbers.
unsigned affinityCount() {
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (!set) break;
    std::size_t bytes = CPU_ALLOC_SIZE(size);
    int rc = ::sched_getaffinity(0, bytes, set);
    int count = CPU_COUNT_S(bytes, set);
    int error = errno;
    CPU_FREE(set);
    if (rc == 0) return static_cast<unsigned>(count);
    if (error != EINVAL) break;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

// The CPUs' worth of time that one control-group folder allows; infinity
// where it sets no limit or its files cannot be read.
double folderLimit(const CpuLimitFolder& folder) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  if (folder.unified) {
    Result<std::string> max = readWholeFile(joinPath(folder.path, "cpu.max"), kSmallFile);
    if (!max) return kNone;
    Result<double> cpus = cpusFromCpuMax(*max);
    return cpus ? *cpus : kNone;
  }
  Result<std::string> quota = readWholeFile(joinPath(folder.path, "cpu.cfs_quota_us"), kSmallFile);
  Result<std::string> period =
      readWholeFile(joinPath(folder.path, "cpu.cfs_period_us"), kSmallFile);
  if (!quota || !period) return kNone;
  Result<double> cpus = cpusFromCfsQuota(*quota, *period);
  return cpus ? *cpus : kNone;
}

}  // namespace

unsigned usableCpuCount() {
  unsigned count = std::max(1u, affinityCount());
  std::string cgroups = readWholeFile("/proc/self/cgroup", 1 << 16).value_or("");
  std::string mountinfo = readWholeFile("/proc/self/mountinfo", 1 << 22).value_or("");
  double limit = std::numeric_limits<double>::infinity();
  for (const CpuLimitFolder& folder : cpuLimitFolders(cgroups, mountinfo)) {
    limit = std::min(limit, folderLimit(folder));
  }
  if (limit < static_cast<double>(count)) {
    count = std::max(1u, static_cast<unsigned>(std::ceil(limit)));
  }
  return count;
}

}  // namespace korvane
