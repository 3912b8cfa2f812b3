#include "run/missing_tool.h"

#include <gtest/gtest.h>

namespace korvane {

// The shells' words about a command they did not find, and lines that only
// look like them.
TEST(MissingTool, TheShellsWordsNameTheTool) {
  const struct {
    std::string line;
    std::optional<std::string> tool;
  } cases[] = {
      {"run.sh: line 2: nvcc: command not found", "nvcc"},                  // bash running a script
      {"bash: line 1: g++: command not found", "g++"},                      // bash -c
      {"sh: 1: jupyter: not found", "jupyter"},                             // dash
      {"korvane-no-such-tool: command not found", "korvane-no-such-tool"},  // requireTool
      {"bash: /opt/cuda/bin/nvcc: command not found\r", "/opt/cuda/bin/nvcc"},
      {"ERROR: package not found", std::nullopt},  // a word with a space before
      {"Error: model weights: not found", std::nullopt},
      {": command not found", std::nullopt},
      {"nvcc: command not found, retrying", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(toolNotFound(c.line), c.tool) << c.line;
  EXPECT_EQ(missingToolLine("nvcc"), "korvane: the GPU host has no nvcc, which this run needs\n");
}

// The errors pass unchanged; their lines are read however the writes cut
// them, the last such line winning, a line read once it has ended.
TEST(MissingTool, ReadsTheErrorsAsTheyPass) {
  StringOutput errors;
  MissingTool missing(errors);
  EXPECT_EQ(missing.tool(), std::nullopt);
  const std::string text =
      "warning: x\nrun.sh: line 2: nvc"
      "c: command not found\nsh: 1: pip: not f"
      "ound\nstill going";
  missing.write(text.substr(0, 20));
  missing.write(text.substr(20, 40));
  missing.write(text.substr(60));
  EXPECT_EQ(errors.text(), text);
  EXPECT_EQ(missing.tool(), "pip");
  missing.write(" bash: line 9: g++: command not found");
  EXPECT_EQ(missing.tool(), "pip");
  missing.write("\n");
  EXPECT_EQ(missing.tool(), "g++");
}

}  // namespace korvane
