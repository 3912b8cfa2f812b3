// Ctrl-C. The first interrupt stops the child the main task is waiting for and
// lets the run clean up after itself; the second stops that child too and
// lets the run end quickly, killing what it left instead of stopping it
// gently (interruptedAgain); while nothing needs cleaning up, or on a third
// interrupt, the program resets the console's colours and ends at once with
// status 130. A child whose input carries the first two Ctrl-C as words
// (carryInterruptsAsWords) is left running by them: its input says them.
//
// The end of the session counts as an interrupt too: SIGHUP (the terminal went
// away) and SIGTERM on POSIX; closing the console window, logging off and
// shutting down on Windows. Windows ends the program a few seconds after
// these, whatever it is doing; until then the clean-up runs as after Ctrl-C,
// and the program's normal exit ends it. Such an event after a Ctrl-C does not
// cut that Ctrl-C's clean-up short.
#pragma once

#include <chrono>

#include "os/child.h"

namespace korvane {

// Starts catching interrupts (Ctrl-C, and termination requests alike).
void catchInterrupts();

// Whether an interrupt has arrived.
bool interrupted();

// Whether a second interrupt has arrived.
bool interruptedAgain();

// Whether the interrupt was the end of the session rather than Ctrl-C: the
// program should then finish quickly, stopping the remote program first and
// leaving out what can wait (the partial results).
bool sessionEnding();

// Whether the first interrupt ends the program at once (true at start) or only
// marks the run as interrupted so that it can remove what it left on the host
// (and the second one, so that it can kill what is left there).
void setExitOnInterrupt(bool atOnce);

// The child whose end the main task is waiting for (nullptr for none); the
// first interrupt asks it to stop. An interrupt that arrived while no child was
// named is passed to the next child named, which is asked at once; one that
// reached a child is not passed on.
void setForegroundChild(Child* child);

// Whether the foreground child's first two Ctrl-C are carried as words on its
// input, from now until this is called again or another child (or none) is
// named: while they are, those interrupts only count (interrupted,
// interruptedAgain) and stop no child, and whoever writes the child's input
// says them (it looks at the count). The end of the session still stops the
// child, and a third Ctrl-C ends the program at once. Any thread.
void carryInterruptsAsWords(bool carried);

// Waits until an interrupt arrives or the timeout passes; true for an
// interrupt (one that arrived before the call too). The interrupt is then
// spent: the next child named is not asked to stop because of it.
bool waitForInterrupt(std::chrono::milliseconds timeout);

}  // namespace korvane
