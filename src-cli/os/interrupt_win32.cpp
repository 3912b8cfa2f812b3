// Ctrl-C on Windows. The console runs the handler on a thread of its own, not
// inside a signal, so it may take a lock; the foreground child is held as a
// duplicate of its process handle, which stays valid however long the Child
// itself lives.
//
// Closing the console window, logging off and shutting down arrive as control
// events too. Windows ends the process as soon as the handler returns from one
// of these (and a few seconds after it came in any case), so the handler does
// not return: it raises the interrupt like Ctrl-C and then waits while the
// main task stops the remote program and cleans up; the main task's normal
// exit ends the process.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "os/console.h"
#include "os/handle_win32.h"
#include "os/interrupt.h"

namespace korvane {

namespace {

constexpr UINT kInterruptedExit = 130;
// Longer than Windows waits after a close, log-off or shut-down event (5 s
// by default), so that it is Windows, not the handler, that ends a clean-up
// still going on then.
constexpr DWORD kSessionEndWaitMs = 30000;

std::atomic<int> g_interrupts{0};
std::atomic<bool> g_exitAtOnce{true};
std::atomic<bool> g_sessionEnding{false};
std::mutex g_foregroundMu;
HANDLE g_foreground = nullptr;  // guarded by g_foregroundMu
// The foreground child's input carries the first two Ctrl-C as words.
std::atomic<bool> g_carried{false};
// An interrupt that arrived while no child was named: the next one named is
// asked to stop in its place. One that reached a child is spent, so that the
// run can still start the children that clean up after it.
bool g_undelivered = false;  // guarded by g_foregroundMu

bool endsSession(DWORD event) {
  return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI onControl(DWORD event) {
  const bool sessionEnd = endsSession(event);
  if (sessionEnd) g_sessionEnding.store(true);
  int count = g_interrupts.fetch_add(1) + 1;
  {
    std::lock_guard<std::mutex> lock(g_foregroundMu);
    // A third Ctrl-C ends the program; the end of the session does not cut
    // short a clean-up that earlier ones started.
    if (g_exitAtOnce.load() || (count > 2 && !sessionEnd)) {
      consoleOutput().write("\x1b[0m\n");
      restoreConsole();
      if (g_foreground) TerminateProcess(g_foreground, kKilledCode);
      // At once, as _exit does: no exit handlers run while other threads work.
      TerminateProcess(GetCurrentProcess(), kInterruptedExit);
    }
    if (count <= 2 && !(g_carried.load() && !sessionEnd)) {
      if (g_foreground) {
        TerminateProcess(g_foreground, kStoppedCode);
      } else {
        g_undelivered = true;
      }
    }
  }
  if (sessionEnd) Sleep(kSessionEndWaitMs);
  return TRUE;
}

}  // namespace

void catchInterrupts() {
  // The console's modes are taken now, before any child can change them.
  consoleOutput();
  consoleErrors();
  // Ctrl-C reaches this program even when it was started in a process group
  // of its own (as it starts its own children), which turns Ctrl-C off.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(onControl, TRUE);
}

bool interrupted() {
  return g_interrupts.load() > 0;
}

bool interruptedAgain() {
  return g_interrupts.load() > 1;
}

bool sessionEnding() {
  return g_sessionEnding.load();
}

void setExitOnInterrupt(bool atOnce) {
  g_exitAtOnce.store(atOnce);
}

void setForegroundChild(Child* child) {
  HANDLE copy = nullptr;
  if (child && child->started()) {
    HANDLE self = GetCurrentProcess();
    DuplicateHandle(self, reinterpret_cast<HANDLE>(child->id()), self, &copy, PROCESS_TERMINATE,
                    FALSE, 0);
  }
  bool stopNow = false;
  {
    std::lock_guard<std::mutex> lock(g_foregroundMu);
    g_carried.store(false);
    std::swap(g_foreground, copy);
    if (g_foreground) stopNow = std::exchange(g_undelivered, false);
  }
  if (copy) CloseHandle(copy);
  if (stopNow) child->stop(false);
}

void carryInterruptsAsWords(bool carried) {
  g_carried.store(carried);
}

bool waitForInterrupt(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!interrupted() && std::chrono::steady_clock::now() < deadline) {
    Sleep(20);
  }
  if (!interrupted()) return false;
  std::lock_guard<std::mutex> lock(g_foregroundMu);
  g_undelivered = false;
  return true;
}

}  // namespace korvane
