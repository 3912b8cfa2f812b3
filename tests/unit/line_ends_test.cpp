/*
 * Checks that windowsLineEndsRefusal refuses a run only when a script that runs through a shell
 * has CRLF line ends. Each case writes its files into a fresh TempFolder. The target is then the
 * folder or its first file, and entryCommand works out what would run from it. That command goes
 * to the refusal check, and a refusal must name the script and say it has Windows line ends.
 */
#include "run/line_ends.h"

#include <gtest/gtest.h>

#include "os/files.h"
#include "run/entry_command.h"
#include "test_support.h"

namespace korvane {

namespace {

// Each case: the files of a folder target (or the one file target), and
// whether the run is refused before anything is sent.
TEST(LineEnds, BashScriptsWithCrlfAreRefusedOthersRun) {
  // Files are written in the order listed, and for a file target only the first counts.
  struct Case {
    const char* name;
    bool folder;
    std::vector<std::pair<std::string, std::string>> files;
    bool refused;
  } cases[] = {
      {"run.sh with CRLF", true, {{"run.sh", "echo a\r\necho b\r\n"}}, true},
      {"run.sh with LF", true, {{"run.sh", "echo a\necho b\n"}}, false},
      {"main.py runs first", true, {{"main.py", "print(1)\r\n"}, {"run.sh", "x\r\n"}}, false},
      {"a single .sh", false, {{"job.sh", "set -e\r\nmake\r\n"}}, true},
      {"a script run as ./tool", false, {{"tool", "#!/bin/sh\r\necho hi\r\n"}}, true},
      {"a program run as ./tool",
       false,
       {{"tool", std::string("\x7f"
                             "ELF\r\n",
                             6)}},
       false},
      {"a python file", false, {{"train.py", "print(1)\r\n"}}, false},
  };
  for (const Case& c : cases) {
    TempFolder scratch;
    for (const auto& [name, text] : c.files) writeFile(scratch.file(name), text);
    // Single-file cases must list exactly one file, since files[0] becomes the target.
    std::string target = c.folder ? scratch.path() : scratch.file(c.files[0].first);
    auto why = windowsLineEndsRefusal(target, c.folder, entryCommand(target, c.folder, {}, ""));
    EXPECT_EQ(why.has_value(), c.refused) << c.name;
    if (why) {
      // For a folder the refusal names run.sh, which is the only script among the refused folder
      // cases; for a file it names the file's base name.
      EXPECT_TRUE(why->starts_with(baseName(c.folder ? std::string("run.sh") : target) +
                                   " has Windows line ends (CRLF)"))
          << *why;
    }
  }
}

}  // namespace

}  // namespace korvane
