#include "host/remote_commands.h"

#include <gtest/gtest.h>

#include <set>

namespace korvane {

TEST(RemoteCommands, RemoteRunDirKeepsTheClockNumberAndNeverRepeats) {
  EXPECT_EQ(remoteRunDir(1700004821, "0a1b2c3d"), "/tmp/kv_4821_0a1b2c3d");
  EXPECT_EQ(remoteRunDir(100000, "00000000"), "/tmp/kv_0_00000000");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string suffix = randomSuffix();
    ASSERT_EQ(suffix.size(), 8u);
    ASSERT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << suffix;
    seen.insert(remoteRunDir(1700004821, suffix));
  }
  EXPECT_GT(seen.size(), 995u);  // the same second, and still apart
}

}  // namespace korvane
