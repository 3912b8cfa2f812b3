// Ctrl-C on Windows: the console's control event marks the run as interrupted
// and stops the foreground child, while the program itself goes on, the
// second time too. It needs a
// console, so it is skipped when there is none; scripts/test-win.sh runs it
// once more on a terminal.
#include "os/interrupt.h"
#include "win32_test_support.h"

namespace korvane {

namespace {

using namespace win32_test;

TEST(InterruptWin32, CtrlCStopsTheForegroundChildAndMarksTheRun) {
  if (!GetConsoleCP()) GTEST_SKIP() << "no console to send Ctrl-C on";
  catchInterrupts();
  setExitOnInterrupt(false);
  Child child = Child::spawn({probePath(), "sleep", "20000"}, Wiring{Wire::Null, Wire::Null});
  ASSERT_TRUE(child.started()) << child.error();
  // A child that is not the one waited for (the partial results' fetch
  // being started): the console's Ctrl-C must not reach it, only the
  // program decides what stops.
  Child bystander = Child::spawn({probePath(), "idle", "1500"}, Wiring{Wire::Null, Wire::Null});
  ASSERT_TRUE(bystander.started()) << bystander.error();
  setForegroundChild(&child);
  ASSERT_FALSE(interrupted());
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  auto status = child.waitFor(std::chrono::milliseconds(5000));
  setForegroundChild(nullptr);
  ASSERT_TRUE(status) << "the child is still running";
  // The probe ignores Ctrl-C itself: only the handler can have stopped it.
  EXPECT_EQ(status->code, 143);
  EXPECT_TRUE(interrupted());
  EXPECT_EQ(bystander.wait().code, 0) << "the console's Ctrl-C reached another child";

  // Spent on that child: the next one (a clean-up) runs to its end.
  Child cleanup = Child::spawn({probePath(), "sleep", "300"}, {});
  setForegroundChild(&cleanup);
  EXPECT_EQ(cleanup.wait().code, 0);
  setForegroundChild(nullptr);

  // A second Ctrl-C stops the foreground child too and tells the run, which
  // goes on to kill what it left. (A third would end the program, so one
  // process tests two interrupts.)
  EXPECT_FALSE(interruptedAgain());
  Child again = Child::spawn({probePath(), "sleep", "20000"}, Wiring{Wire::Null, Wire::Null});
  ASSERT_TRUE(again.started()) << again.error();
  setForegroundChild(&again);
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  auto stopped = again.waitFor(std::chrono::milliseconds(5000));
  setForegroundChild(nullptr);
  ASSERT_TRUE(stopped) << "the child is still running";
  EXPECT_EQ(stopped->code, 143);
  EXPECT_TRUE(interruptedAgain());
}

}  // namespace

}  // namespace korvane
