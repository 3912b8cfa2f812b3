// Ctrl-C. The first interrupt stops the child the main task is waiting for and
// lets the run clean up after itself; while nothing needs cleaning up, or on a
// second interrupt, the program resets the console's colours and ends at once
// with status 130.
#pragma once

#include <chrono>

#include "child.h"

// Starts catching interrupts (Ctrl-C, and termination requests alike).
void catchInterrupts();

// Whether an interrupt has arrived.
bool interrupted();

// Whether the first interrupt ends the program at once (true at start) or only
// marks the run as interrupted so that it can remove what it left on the host.
void setExitOnInterrupt(bool atOnce);

// The child whose end the main task is waiting for (nullptr for none); the
// first interrupt asks it to stop. An interrupt that arrived while no child was
// named is passed to the next child named, which is asked at once; one that
// reached a child is not passed on.
void setForegroundChild(Child* child);

// Waits until an interrupt arrives or the timeout passes; true for an
// interrupt (one that arrived before the call too). The interrupt is then
// spent: the next child named is not asked to stop because of it.
bool waitForInterrupt(std::chrono::milliseconds timeout);
