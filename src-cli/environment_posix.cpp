/*
 * Environment and arguments on POSIX: an unset variable reads as empty text, and every argument,
 * argv[0] included, is copied as given.
 */
#include <cstdlib>

#include "environment.h"

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}
