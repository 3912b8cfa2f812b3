// korvane's own command line: its options, the target with the arguments
// that go to the program, and the mistakes that are caught here, before a
// ticket is spent on them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/remote_host.h"

namespace korvane {

// When the console's lines are coloured: on a terminal that takes colours
// (Auto), always, or never.
enum class ColourChoice { Auto, Always, Never };

struct CommandLine {
  bool help = false;     // --help or -h
  bool version = false;  // --version
  bool quiet = false;    // -q or --quiet: none of korvane's own lines on standard output
  ColourChoice colour = ColourChoice::Auto;  // --color=auto|always|never
  bool optionsEnded = false;                 // "--" came before the target
  // --sync=on|off: whether results come back while the run goes on (on by
  // default), or only at its end.
  bool liveSync = true;
  // -L PORT or -L LOCAL:REMOTE, in the order given: the ports forwarded
  // from 127.0.0.1 here to the host's localhost while the run goes on.
  std::vector<PortForward> forwards;
  // The target and the arguments after it, which all go to the program as
  // they were typed; empty when none was given.
  std::vector<std::string> words;
};

// Reads korvane's options from the front of argv (the program path first):
// --help and -h, --version, -q and --quiet, --color=WHEN, --sync=on|off, -L
// PORTS (also -LPORTS), and "--", which ends them. The first other argument is
// the target; everything after it belongs to the program, whatever it looks
// like. --help and --version end the reading. The error is "unknown option X"
// for any other argument before the target that starts with "-" (a lone "-"
// included), "--color takes auto, always or never" for another WHEN, "--sync
// takes on or off", and "-L takes PORT or LOCAL:REMOTE, each from 1 to 65535"
// for anything else after -L, nothing included.
Result<CommandLine> parseCommandLine(const std::vector<std::string>& argv);

// Whether a target reads as a local path: it holds a "/" or ends in .py,
// .ipynb, .cu, .cpp or .sh, and holds no white space and none of the shell's
// operators and expansions (; | & < > ( ) $ `), which make it a command line.
bool looksLikePath(const std::string& target);

// "trian.py: no such file or directory" when the target looks like a path
// (looksLikePath) and nothing is there, links followed. Nothing for a target
// after "--", which may name a program on the host.
std::optional<std::string> missingTarget(const CommandLine& line);

// "hint: to upload and run train.py, type: korvane train.py" when the target
// is an interpreter (python, python3, ipython, bash, sh) and the next word
// names a local file: the host gets the command, but not the file.
std::optional<std::string> uploadHint(const CommandLine& line);

}  // namespace korvane
