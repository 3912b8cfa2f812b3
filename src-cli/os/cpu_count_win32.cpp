// windows.h goes first: the other system headers build on it.
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "os/cpu_count.h"

namespace korvane {

namespace {

// The processors this process may run on: its affinity mask when the machine
// has a single processor group (the mask covers one group only), else every
// active processor.
unsigned processorCount() {
  unsigned all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  DWORD_PTR processMask = 0, systemMask = 0;
  if (GetActiveProcessorGroupCount() == 1 &&
      GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(processMask)));
  }
  return std::max(1u, all);
}

}  // namespace

unsigned usableCpuCount() {
  unsigned count = processorCount();
  // A job's hard cap is given in hundredths of a percent of the whole
  // machine's processor time; weights and minimum-maximum pairs (flag 0x10,
  // which this SDK does not name) share its field and are no cap.
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  constexpr DWORD kCapped =
      JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
  constexpr DWORD kOtherRates = JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED | 0x10;
  if (QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate,
                                nullptr) &&
      (rate.ControlFlags & (kCapped | kOtherRates)) == kCapped && rate.CpuRate > 0) {
    double cpus =
        rate.CpuRate * static_cast<double>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)) / 10000.0;
    count = std::min(count, static_cast<unsigned>(std::ceil(cpus)));
  }
  return std::max(1u, count);
}

}  // namespace korvane
