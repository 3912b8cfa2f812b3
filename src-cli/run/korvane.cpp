#include "os/environment.h"
#include "run/main.h"

int main(int argc, char** argv) {
  return korvane::korvaneMain(korvane::programArguments(argc, argv));
}
