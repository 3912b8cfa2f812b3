#include "run/command_line.h"

#include <gtest/gtest.h>

namespace korvane {

// -L forwards a port, or a local one to another remote one, as often as
// given, in that order, before the target; after it -L is the program's.
TEST(CommandLine, PortsToForwardComeBeforeTheTarget) {
  const struct {
    std::vector<std::string> argv;
    std::vector<PortForward> forwards;
    std::vector<std::string> words;
  } cases[] = {
      {{"korvane", "-L", "6006", "train.py"}, {{6006, 6006}}, {"train.py"}},
      {{"korvane", "-L6006", "train.py"}, {{6006, 6006}}, {"train.py"}},
      {{"korvane", "-L", "8080:80", "-q", "-L1:65535", "nvidia-smi"},
       {{8080, 80}, {1, 65535}},
       {"nvidia-smi"}},
      {{"korvane", "-L", "7000:7000", "-L", "7001:7000", "x"}, {{7000, 7000}, {7001, 7000}}, {"x"}},
      {{"korvane", "train.py", "-L", "6006"}, {}, {"train.py", "-L", "6006"}},
      {{"korvane", "--", "-L", "6006"}, {}, {"-L", "6006"}},
  };
  for (const auto& c : cases) {
    Result<CommandLine> line = parseCommandLine(c.argv);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line->forwards, c.forwards) << c.argv[2];
    EXPECT_EQ(line->words, c.words) << c.argv[2];
  }
}

}  // namespace korvane
