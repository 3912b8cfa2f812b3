// The command's own texts: the usage line, the help and the version.
#pragma once

#include <string>

namespace korvane {

// "Usage: korvane <file_or_dir> [args]" and a line end: what a lone korvane
// prints before it exits with the usage status.
std::string usageText();

// What korvane --help prints: the usage, what runs for each kind of target,
// what the upload leaves out, the configuration files and variables, the exit
// statuses and where to read more.
std::string helpText();

// What korvane-pack --help prints.
std::string packHelpText();

// "korvane 0.9.0" and a line end, with git's description of the checkout in
// parentheses after the version when the build came from one
// ("korvane 0.9.0 (v0.9.0-3-g1dbc4cf-dirty)").
std::string versionText();

}  // namespace korvane
