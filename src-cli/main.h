// The driver: one run of the command from its argument vector to its exit status.
#pragma once

#include <string>
#include <vector>

// Runs the command for the argument vector (program path first) and returns
// the exit status.
int korvaneMain(const std::vector<std::string>& argv);
