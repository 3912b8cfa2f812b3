/*
 * On POSIX, getenv values and argv are returned as the bytes given, without conversion.
 */
#include <cstdlib>

#include "os/environment.h"

namespace korvane {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace korvane
