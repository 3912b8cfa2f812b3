/*
 * Passes the process arguments to korvaneMain and exits with its status.
 */
#include "os/environment.h"
#include "run/driver.h"

int main(int argc, char** argv) {
  return korvane::korvaneMain(korvane::programArguments(argc, argv));
}
