// The tool a run missed on the GPU host: the last line of the program's
// errors in which the host's shell said that a command is not there (bash:
// "run.sh: line 2: nvcc: command not found"; sh: "sh: 1: nvcc: not found";
// the entry's own check, requireTool: "nvcc: command not found"), so that a
// run that then fails with the shell's 127 names it in korvane's own line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os/console.h"

namespace korvane {

// The shell's status for a command that is not there.
inline constexpr int kExitCommandNotFound = 127;

// The tool named by one line of errors (its line feed, and a carriage
// return before it, left out) as the shells above name a command they did
// not find; nothing for any other line.
std::optional<std::string> toolNotFound(std::string_view line);

// korvane's line for a run that failed for want of the tool: "korvane: the
// GPU host has no nvcc, which this run needs" and a line end.
std::string missingToolLine(const std::string& tool);

// The program's errors on their way to an output, read line by line as they
// pass, however the writes cut them. Written from one thread at a time; read
// tool() once the writing is over.
class MissingTool : public Output {
 public:
  explicit MissingTool(Output& errors) : errors_(errors) {}
  // Hands the text on unchanged, then reads its lines.
  void write(std::string_view text) override;
  bool terminal() const override { return errors_.terminal(); }
  int columns() const override { return errors_.columns(); }
  bool takesEscapes() override { return errors_.takesEscapes(); }
  // The tool that the last such line named; nothing when none did. A line
  // is read once its line feed has passed.
  std::optional<std::string> tool() const;

 private:
  Output& errors_;
  std::string line_;  // the line so far, its first 4 KiB
  std::optional<std::string> tool_;
};

}  // namespace korvane
