#include "main.h"

int main(int argc, char** argv) {
  return korvaneMain(std::vector<std::string>(argv, argv + argc));
}
