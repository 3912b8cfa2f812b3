/*
 * Entry point: passes the arguments, as programArguments gives them, to korvaneMain.
 */
#include "environment.h"
#include "main.h"

int main(int argc, char** argv) {
  return korvaneMain(programArguments(argc, argv));
}
