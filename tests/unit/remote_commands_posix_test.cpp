// The host's side of the commands, run by this machine's POSIX shell.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/remote_commands.h"
#include "test_support.h"

namespace korvane {

// Only the word on a line of its own removes; whatever else ends the input
// leaves the run's files in place.
TEST(RemoteCommands, RemovalOnWordRemovesOnlyOnTheWord) {
  const struct {
    std::string input;
    bool removed;
  } cases[] = {
      {"rm\n", true}, {"", false}, {"rm", false}, {"rmx\n", false}, {"no\nrm\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    TempFolder base;
    const std::string runDir = base.file("kv_1_ab");
    writeFile(runDir + "/out/model.pt", "weights");
    writeFile(runStampFile(runDir), "");
    RunResult r = capture({"sh", "-c", "printf %s \"$1\" | sh -c \"$2\"", "sh", c.input,
                           removeOnWordCommand(runDir)});
    EXPECT_EQ(r.status == 0, c.removed) << r.err;
    EXPECT_EQ(std::filesystem::exists(runDir), !c.removed);
    EXPECT_EQ(std::filesystem::exists(runStampFile(runDir)), !c.removed);
  }
}

}  // namespace korvane
