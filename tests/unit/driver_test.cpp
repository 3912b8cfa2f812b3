#include "run/driver.h"

#include <gtest/gtest.h>

namespace korvane {

TEST(Driver, ExtraArgsJoinWithSingleSpaces) {
  struct Case {
    std::vector<std::string> argv;
    std::string joined;
  } cases[] = {
      {{"korvane", "nvidia-smi"}, ""},
      {{"korvane", "nvidia-smi", "-L"}, "-L"},
      {{"korvane", "echo", "--name", "a b"}, "--name a b"},
      {{"korvane", "x", "", "y"}, " y"},
  };
  for (const auto& c : cases) EXPECT_EQ(extraArgs(c.argv), c.joined);
}

}  // namespace korvane
