#include "main.h"

#include "console.h"

int korvaneMain(const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    consoleOutput().write("Usage: korvane <file_or_dir> [args]\n");
    return 1;
  }
  return 0;
}
