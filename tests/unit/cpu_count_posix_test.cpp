#include <gtest/gtest.h>
#include <sched.h>

#include "os/cpu_count.h"

namespace korvane {

// The count follows the affinity mask, here narrowed to one processor for the
// calling thread and then restored.
TEST(CpuCountPosix, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "only one processor to run on";
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  unsigned narrowed = usableCpuCount();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace korvane
