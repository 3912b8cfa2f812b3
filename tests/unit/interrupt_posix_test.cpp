// Ctrl-C on POSIX, each case in a process of its own (the interrupts are the
// process's): a child whose input carries Ctrl-C as words is left running by
// the first, while the end of the session still stops it; a child in a
// process group of its own is still killed and reaped by its owner.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "os/interrupt.h"

namespace korvane {

namespace {

Wiring ownGroup() {
  Wiring wiring{Wire::Null, Wire::Null, Wire::Null};
  wiring.ownGroup = true;
  return wiring;
}

// 0 when a Ctrl-C carried as a word left the child running and counted, and
// the hang-up after it stopped the child as ever.
int carriedThenHungUp() {
  catchInterrupts();
  setExitOnInterrupt(false);
  Child child = Child::spawn({"sleep", "20"}, ownGroup());
  if (!child.started()) return 2;
  setForegroundChild(&child);
  carryInterruptsAsWords(true);
  ::raise(SIGINT);
  if (!interrupted() || child.waitFor(std::chrono::milliseconds(300))) return 3;
  ::raise(SIGHUP);
  std::optional<ExitStatus> stopped = child.waitFor(std::chrono::seconds(10));
  if (!stopped || stopped->code != 128 + SIGTERM || !interruptedAgain()) return 4;
  return 0;
}

}  // namespace

TEST(InterruptPosix, CtrlCCarriedAsAWordLeavesTheChildAndTheSessionsEndStopsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(carriedThenHungUp()), testing::ExitedWithCode(0), "");
}

TEST(InterruptPosix, AChildInAGroupOfItsOwnIsKilledAndReapedByItsOwner) {
  pid_t pid = 0;
  {
    Child child = Child::spawn({"sleep", "20"}, ownGroup());
    ASSERT_TRUE(child.started()) << child.error();
    pid = static_cast<pid_t>(child.id());
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_NE(::getpgid(pid), ::getpgrp());
  }
  // Gone, and no zombie left: its process id names nothing of this process's.
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace korvane
