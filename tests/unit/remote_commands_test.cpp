#include "host/remote_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Windows bounds a child's command line at 32767 characters: the commands that
// carry the host programs leave room there for ssh's own options, for the
// escape before each quote, and for the program's arguments.
TEST(RemoteCommands, TheLongestCommandsFitTheBoundOfAWindowsCommandLine) {
  const std::string runDir = remoteRunDir(1700004821, "0a1b2c3d");
  const std::string wrapper = runWrapper(runDir, "python3 -u train.py --epochs 3");
  for (const std::string& command : {uploadAndStartCommand(runDir, wrapper, "0a1b2c3d"),
                                     startAndFollowCommand(runDir, wrapper, 123456, "0a1b2c3d"),
                                     syncCommand(runDir, 12, 11), stopRunCommand(runDir)}) {
    SCOPED_TRACE(command.substr(0, 40));
    const auto quotes = std::count(command.begin(), command.end(), '"');
    EXPECT_LT(command.size() + static_cast<std::size_t>(quotes), 32767u - 4096u);
  }
}

}  // namespace korvane
