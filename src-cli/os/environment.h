// The program's environment and command line as UTF-8 text. On Windows both
// are read as UTF-16 from the system and converted, so they arrive whole
// whatever the ANSI code page is.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// Whether the program is built for Windows, for the texts that name its
// paths and commands as a Windows user types them.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The value of an environment variable, empty when it is not set.
std::string environmentValue(const char* name);

// The value of an environment variable that holds a whole number of seconds
// (a setting for tests and experts); nothing when it is not set or holds
// anything else.
std::optional<std::chrono::seconds> secondsSetting(const char* name);

// The program's arguments, the program's own name first. POSIX takes argv as
// it is; Windows parses its UTF-16 command line (argc and argv are not used).
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace korvane
